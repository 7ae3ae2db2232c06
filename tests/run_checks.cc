#include "run_checks.h"

#include <gtest/gtest.h>

Launch in_folder(const std::string& folder, std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  launch.cwd = folder;
  return launch;
}

void expect_error(CleaveProcess& cleave, const std::string& error) {
  cleave.settle();
  EXPECT_EQ(cleave.errors(), error + "\n");
  EXPECT_EQ(cleave.output().find("fini"), std::string::npos);
  EXPECT_TRUE(cleave.running());
  cleave.stop();
}

void expect_fini(CleaveProcess& cleave) {
  cleave.settle(120000);
  EXPECT_TRUE(cleave.output().ends_with("fini\n")) << cleave.errors();
  EXPECT_TRUE(cleave.running());
  cleave.stop();
}

void run_to_fini(const std::string& folder, const std::string& arg, const std::string& typed) {
  CleaveProcess cleave(in_folder(folder, {arg}));
  cleave.type(typed);
  cleave.settle(120000);
  EXPECT_TRUE(cleave.output().ends_with("fini\n")) << cleave.output() << cleave.errors();
  cleave.stop();
}
