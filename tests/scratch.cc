/*
 * Makes a folder of its own under the system's temporary directory for each default-built Scratch,
 * and reads, writes and lists files in it by bare name. The destructor removes the folder unless
 * it was handed in ready-made.
 */
#include "scratch.h"

#include <stdlib.h>
#ifdef _WIN32
#include <process.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

#ifdef _WIN32
Scratch::Scratch() {
  // No mkdtemp: a name of this process's own, passed over when an earlier
  // process of the same id (Wine gives small ids out again) left it.
  static int count = 0;
  for (;;) {
    const fs::path folder =
        fs::temp_directory_path() / ("cleave-test-" + std::to_string(::_getpid()) + "-" + std::to_string(++count));
    // False when the name is taken, which moves on to the next count; other failures throw, so the
    // loop cannot spin on them.
    if (fs::create_directory(folder)) {
      dir_ = folder.string() + "/";
      return;
    }
  }
}
#else
Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "cleave-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern + "/";
}
#endif

Scratch::~Scratch() {
  if (!owned_) return;
  // With an error code remove_all reports failure without throwing, which would end the process
  // from a destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void Scratch::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + name);
}

std::string Scratch::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file gives "": inserting nothing only sets the fail bit of bytes.
  return bytes.str();
}

bool Scratch::exists(const std::string& name) const {
  return fs::symlink_status(path(name)).type() != fs::file_type::not_found;
}

std::uintmax_t Scratch::size(const std::string& name) const { return fs::file_size(path(name)); }

std::vector<std::string> Scratch::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorted, f.c00 comes before f.c0001.
  std::sort(names.begin(), names.end());
  return names;
}

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top eight bits, as the low ones repeat soonest: seed 0 gives state 1015568748 and first
    // byte 60.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}
