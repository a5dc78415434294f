#include "core/desktop_entry.h"

int main(int argc, char** argv) { return lumaro::core::desktop_main(argc, argv); }
