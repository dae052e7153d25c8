/*
 * Hands control to run() and returns its result as exit status.
 */
#include "lib.hh"

int main() { return uvo::run(); }
