// The main of every desktop test: private X server, bus and folders first.
#include "tests/desktop/support/desktop_session.hpp"

int main(int argc, char** argv) { return zelto::test::run_desktop_tests(argc, argv); }
