// palisor-ble-helper: the Bluetooth LE helper program. It takes no arguments; commands arrive as
// JSON lines on standard input and events leave as JSON lines on standard output.
#include "helper/main_loop.hpp"

int main() { palisor::ble_helper::helper::helper_main(); }
