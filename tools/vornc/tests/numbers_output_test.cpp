// Strict number parsing and the atomic file output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "numbers.hpp"
#include "output.hpp"
#include "run_vornc.hpp"

namespace vornc {
namespace {

// parse_u64 accepts only unsigned decimal or 0x/0X hexadecimal with digits in either case. Leading
// zeros are plain decimal ("007" is 7). Signs, surrounding spaces, an empty string, a bare prefix,
// an exponent and trailing text are all refused. 2^64-1 is accepted in both bases.
TEST(Numbers, DecimalAndHexadecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"0x50000", 0x50000},
      {"0XfF", 255},
      {"18446744073709551615", 18446744073709551615ull},
      {"0xffffffffffffffff", 18446744073709551615ull},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"0xg", std::nullopt},
      {"1e3", std::nullopt},
      {"12abc", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_u64(c.text);
    if (c.value) {
      // ASSERT rather than EXPECT, so the loop stops before dereferencing an empty result.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
  // All digits but too large gives TooLarge. A trailing non-digit gives NotANumber even when the
  // digits alone already overflow, so the syntax failure takes precedence.
  EXPECT_EQ(parse_u64("18446744073709551616").error(), NumberFailure::TooLarge);
  EXPECT_EQ(parse_u64("99999999999999999999x").error(), NumberFailure::NotANumber);
}

// The range error names the bit width of the target type and its maximum, and quotes the text as
// given, so 0x10000 (65536) stays in hex. Text that is not a number is quoted in single quotes.
TEST(Numbers, FieldWidthIsChecked) {
  EXPECT_EQ(parse_number<std::uint16_t>("--tiles", "65535").value(), 65535);
  EXPECT_EQ(parse_number<std::uint16_t>("--tiles", "70000").error(),
            "--tiles: 70000 does not fit 16 bits (at most 65535)");
  EXPECT_EQ(parse_number<std::uint16_t>("--tiles", "0x10000").error(),
            "--tiles: 0x10000 does not fit 16 bits (at most 65535)");
  EXPECT_EQ(parse_number<std::uint32_t>("--data-base", "0x100000000").error(),
            "--data-base: 0x100000000 does not fit 32 bits (at most 4294967295)");
  EXPECT_EQ(parse_number<std::uint64_t>("--sequence", "99999999999999999999").error(),
            "--sequence: 99999999999999999999 does not fit 64 bits (at most 18446744073709551615)");
  EXPECT_EQ(parse_number<std::uint16_t>("--rows", "ten").error(), "--rows: 'ten' is not a number");

  // The list is split on commas and each element goes through the same checks. An empty element,
  // including one after a trailing comma, is reported as ''. The first bad element decides the
  // message.
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "3,0x4,5").value(), (std::vector<std::uint16_t>{3, 4, 5}));
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "3,,5").error(), "--receivers: '' is not a number");
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "3,").error(), "--receivers: '' is not a number");
  EXPECT_EQ(parse_number_list<std::uint16_t>("--receivers", "1,65536").error(),
            "--receivers: 65536 does not fit 16 bits (at most 65535)");
}

TEST(AtomicFileOutput, AppearsWholeOnCommitAndNotAtAllOtherwise) {
  testing::TemporaryDirectory directory;
  const std::string target = directory.file("result.json");
  {
    AtomicFileOutput out(target);
    // 3u << 20 is 3145728 bytes.
    out.write(std::string(3u << 20, 'x'));  // more than one buffer
    out.write("end");
    // Until commit the content goes somewhere other than the target path, so the target does not
    // exist yet.
    EXPECT_FALSE(testing::file_exists(target));
    out.commit();
  }
  EXPECT_EQ(testing::read_file(target), std::string(3u << 20, 'x') + "end");
  // After commit only the target is left; the temporary file is not a separate entry.
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"result.json"});

  // Abandoned (an error while producing the content): the old file stays and
  // no temporary file is left behind.
  {
    // Destroyed without commit: nothing replaces the existing file.
    AtomicFileOutput out(target);
    out.write("partial");
  }
  // The old content is still whole: 3145728 + 3 = 3145731 bytes.
  EXPECT_EQ(testing::read_file(target).size(), (3u << 20) + 3);
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"result.json"});

  // The file gets the ordinary mode, not the temporary file's private one.
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. With umask
  // 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(AtomicFileOutput, UnwritableTargetsFailWithAMessage) {
  testing::TemporaryDirectory directory;
  // A missing parent directory makes the constructor throw, before any content is written.
  EXPECT_THROW(AtomicFileOutput(directory.file("missing/result.json")), OutputError);
  // A directory in the way: the rename fails and the temporary file goes.
  const std::string blocked = directory.file("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
  {
    AtomicFileOutput out(blocked);
    out.write("x");
    // With a directory at the target path, commit throws. Leaving the block destroys the object,
    // and the only entry left is the directory.
    EXPECT_THROW(out.commit(), OutputError);
  }
  EXPECT_EQ(directory.entries(), std::vector<std::string>{"blocked"});
}

}  // namespace
}  // namespace vornc
