// For the browser tests: writes the loading page for the target address
// given as the only argument to standard output.
#include "app/browser.h"

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: app_loading_page <target address>\n";
    return 2;
  }
  std::cout << lumaro::app::build_loading_html(argv[1]);
  return 0;
}
