// The program entry: everything happens in palisor::run().
#include "app/run.hpp"

int main(int argc, char** argv) { return palisor::run(argc, argv); }
