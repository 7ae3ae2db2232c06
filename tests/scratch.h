// A fresh folder for a test, removed with everything in it afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Scratch {
 public:
  Scratch();
  // The helpers over a folder that exists already and stays.
  explicit Scratch(const std::string& existing) : dir_(existing + "/"), owned_(false) {}
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The folder, with a trailing '/'.
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + name; }

  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;  // a dangling link exists too
  std::uintmax_t size(const std::string& name) const;
  // The entry names, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string dir_;
  bool owned_ = true;
};

// n bytes that differ from place to place, so a byte out of order shows.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);
