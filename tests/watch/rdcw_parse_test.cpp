#include "watch/rdcw_parse.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirevo::watch {
namespace {

using ::testing::ElementsAre;

void putU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends one FILE_NOTIFY_INFORMATION record with the given UTF-16 name, padded to a
// multiple of 4 bytes as the system does; returns the record's offset.
std::size_t addRecord(std::vector<std::uint8_t>& b, std::u16string_view name,
                      std::uint32_t action = 1) {
  std::size_t at = b.size();
  std::size_t len = 12 + 2 * name.size();
  std::size_t padded = std::max<std::size_t>(16, (len + 3) & ~std::size_t{3});
  b.resize(at + padded, 0);
  putU32(b, at + 4, action);
  putU32(b, at + 8, static_cast<std::uint32_t>(2 * name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) {
    b[at + 12 + 2 * i] = static_cast<std::uint8_t>(name[i] & 0xFF);
    b[at + 12 + 2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
  }
  return at;
}

// Links the records at `offsets` into a chain; the last keeps NextEntryOffset 0.
void link(std::vector<std::uint8_t>& b, const std::vector<std::size_t>& offsets) {
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    putU32(b, offsets[i], static_cast<std::uint32_t>(offsets[i + 1] - offsets[i]));
  }
}

std::vector<std::string> parseAll(const std::vector<std::uint8_t>& b, std::string_view root) {
  std::vector<std::string> out;
  parseNotifications(b, root, [&](std::string p) {
    out.push_back(std::move(p));
    return true;
  });
  return out;
}

TEST(ParseNotifications, ChainOfRecordsEndsAtZeroOffset) {
  std::vector<std::uint8_t> b;
  std::vector<std::size_t> offs = {addRecord(b, u"old.jpg", 4), addRecord(b, u"new.jpg", 5),
                                   addRecord(b, u"sub\\deep\\f.txt")};
  link(b, offs);
  // Bytes after the last record (NextEntryOffset 0) are never read as a record.
  addRecord(b, u"stale-garbage");
  EXPECT_THAT(parseAll(b, "C:\\Photos"), ElementsAre("C:\\Photos\\old.jpg", "C:\\Photos\\new.jpg",
                                                     "C:\\Photos\\sub\\deep\\f.txt"));
}

TEST(ParseNotifications, NameStopsAtNulUnit) {
  std::vector<std::uint8_t> b;
  addRecord(b, std::u16string(u"abc\0def", 7));
  EXPECT_THAT(parseAll(b, "D:\\r"), ElementsAre("D:\\r\\abc"));
}

TEST(ParseNotifications, DecodesNonAsciiAndSurrogatePairs) {
  std::vector<std::uint8_t> b;
  addRecord(b, u"f\u00e9rias \U0001F600.jpg");
  EXPECT_THAT(parseAll(b, "C:\\"), ElementsAre("C:\\f\xc3\xa9rias \xf0\x9f\x98\x80.jpg"));
}

TEST(ParseNotifications, UnpairedSurrogateBecomesReplacement) {
  std::vector<std::uint8_t> b;
  addRecord(b, std::u16string(1, char16_t{0xD800}) + u"x");
  EXPECT_THAT(parseAll(b, "C:\\r"), ElementsAre("C:\\r\\\xef\xbf\xbdx"));
}

TEST(ParseNotifications, StopsWhenEmitDeclines) {
  std::vector<std::uint8_t> b;
  link(b, {addRecord(b, u"a"), addRecord(b, u"b")});
  int calls = 0;
  parseNotifications(b, "C:\\r", [&](std::string) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

TEST(ParseNotifications, TruncatedAndHostileBuffersStayInBounds) {
  // Fewer than 16 bytes: nothing.
  std::vector<std::uint8_t> tiny(15, 0);
  EXPECT_TRUE(parseAll(tiny, "C:\\r").empty());

  // A name length that runs past the end is cut at the buffer's end.
  std::vector<std::uint8_t> b;
  addRecord(b, u"abcd");
  putU32(b, 8, 4000);
  EXPECT_THAT(parseAll(b, "C:\\r"), ElementsAre("C:\\r\\abcd"));

  // An offset pointing past the end ends the chain instead of reading out of bounds.
  std::vector<std::uint8_t> c;
  addRecord(c, u"x");
  putU32(c, 0, 0xFFFFFFF0u);
  EXPECT_THAT(parseAll(c, "C:\\r"), ElementsAre("C:\\r\\x"));
}

}  // namespace
}  // namespace mirevo::watch
