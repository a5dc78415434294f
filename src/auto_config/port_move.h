// The end of a port move. Once the gateway serves on a new port, the move
// (and the overview's alert) lasts while any application the product
// configured still points only at a port the gateway does not serve: one
// application applied again does not end it for the others. Stateless;
// blocking (reads the record and, through detection, the users' files);
// any thread.
#pragma once

#include <filesystem>

#include "auto_config/app_services.h"

namespace lumaro::auto_config::services {

// An application was applied again at `port`: when the record in
// `data_dir` holds a move to `port` and detection (the catalogue of
// `apps`' registry client, read through its detector) finds no application
// left at another port, the move is dropped. A catalogue that cannot be
// read keeps the move. Throws when the record cannot be written.
void end_port_move_when_none_left_blocking(const AppServiceFactories& apps, const std::filesystem::path& data_dir,
                                           int port);

}  // namespace lumaro::auto_config::services
