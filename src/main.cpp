/*
 * Program entry: hands control to velmora::run, which never returns.
 */
#include "src/lib.hpp"

int main() { velmora::run(); }
