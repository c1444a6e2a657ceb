// The program entry: everything happens in palisor::run().
#include "app/run.hpp"

int main() { return palisor::run(); }
