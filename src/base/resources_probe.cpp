// Prints what the resource lookup decided, for resources_test to run from a
// copied, "installed" location.
#include <iostream>

#include "base/resources.h"

int main() {
  std::cout << (lumaro::base::running_packaged() ? "packaged" : "source") << "\n"
            << lumaro::base::resource_root().string() << "\n";
}
