/*
 * Hands the arguments to run_vurozivoze and returns its result as exit status.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return vz::app::run_vurozivoze(argc, argv); }
