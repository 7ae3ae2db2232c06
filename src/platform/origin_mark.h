// The mark of where a file came from (Windows' Zone.Identifier stream, the
// "Mark of the Web"), which SmartScreen and Office's Protected View read.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

// The zone a mark names: its ZoneId in the [ZoneTransfer] section (0 this
// computer, 1 the local intranet, 2 trusted sites, 3 the Internet, 4
// restricted sites). A mark without a ZoneId that reads as a number counts
// as the Internet: whatever wrote it took the file for a download.
unsigned zone_of_mark(std::string_view mark);

// Of the marks it is shown, keeps the one of the highest zone, the most
// restricted one; of marks of one zone, the first.
class StrictestMark {
 public:
  void consider(std::string mark);
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  unsigned zone_ = 0;
};

// The strictest mark among several files, for one file made of them all: a
// joined file is as little trusted as the least trusted of its parts.
class OriginMarks {
 public:
  // Reads the mark of file, where it has one.
  void add(const Name& file);
  // Writes the strictest mark seen onto to, whose deletion may be pending;
  // nothing where no file had one or to's volume keeps no streams.
  void carry_to(File& to) const;

 private:
  StrictestMark strictest_;
};

}  // namespace platform
