// What the end-to-end tests expect of a run of the built program.
#pragma once

#include <string>
#include <vector>

#include "cleave_process.h"

// A launch of the program with args, in folder.
Launch in_folder(const std::string& folder, std::vector<std::string> args);

// Expects the run to fail with error, write no fini and idle until stopped.
void expect_error(CleaveProcess& cleave, const std::string& error);

// Expects the run to end its work with fini and idle until stopped.
void expect_fini(CleaveProcess& cleave);

// Runs the program on arg in folder, typing typed, and expects it to finish.
void run_to_fini(const std::string& folder, const std::string& arg, const std::string& typed);
