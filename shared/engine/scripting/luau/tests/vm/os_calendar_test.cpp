// os.time with a date table and os.date in UTC ("!"): the library's own calendar arithmetic,
// checked against dates worked out independently, around leap days, eras and 1970.
#include <gtest/gtest.h>

#include "harness.h"

#include <string>

namespace {

using tessaline::luau::test::Host;

struct TimeCase {
    const char* date; // the fields of the date table
    const char* seconds;
};

const TimeCase kTimes[] = {
    {"year=1970, month=1, day=1, hour=0", "0"},
    {"year=1969, month=12, day=31, hour=23, min=59, sec=58", "-2"},
    {"year=2000, month=2, day=29", "951825600"}, // hour defaults to 12
    {"year=2038, month=1, day=19, hour=3, min=14, sec=8", "2147483648"},
    {"year=2100, month=3, day=1, hour=0", "4107542400"},
    {"year=1900, month=3, day=1, hour=0", "-2203891200"},
    {"year=1600, month=1, day=1, hour=0", "-11676096000"},
    // Fields out of range carry over.
    {"year=2024, month=13, day=1, hour=0", "1735689600"},
    {"year=2024, month=0, day=1, hour=0", "1701388800"},
    {"year=2024, month=3, day=0, hour=0", "1709164800"},
    {"year=1970, month=1, day=1, hour=0, min=0, sec=-86400", "-86400"},
};

TEST(OsCalendar, TimeOfADateTableIsUtc) {
    Host host;
    for (const TimeCase& c : kTimes)
        EXPECT_EQ(host.run(std::string("emit(os.time({") + c.date + "}))"),
                  std::string(c.seconds) + "\n")
            << c.date;
}

struct DateCase {
    const char* seconds;
    const char* fields; // year month day hour min sec wday yday isdst
};

const DateCase kDates[] = {
    {"0", "1970 1 1 0 0 0 5 1 false"},
    {"-2", "1969 12 31 23 59 58 4 365 false"},
    {"951825600", "2000 2 29 12 0 0 3 60 false"},
    {"-31622400", "1968 12 31 0 0 0 3 366 false"},
    {"2147483648", "2038 1 19 3 14 8 3 19 false"},
    {"4107542400", "2100 3 1 0 0 0 2 60 false"},
    {"-11644473600", "1601 1 1 0 0 0 2 1 false"},
    {"1709251199", "2024 2 29 23 59 59 5 60 false"},
};

TEST(OsCalendar, UtcDateTableAndFormat) {
    Host host;
    for (const DateCase& c : kDates) {
        const std::string t = std::string("local t = os.date('!*t', ") + c.seconds + ") ";
        EXPECT_EQ(host.run(t + "emit(string.format('%d %d %d %d %d %d %d %d %s', t.year, t.month, "
                               "t.day, t.hour, t.min, t.sec, t.wday, t.yday, tostring(t.isdst)))"),
                  std::string(c.fields) + "\n")
            << c.seconds;
        // The table and a format agree, and os.time takes the table back to the same second.
        EXPECT_EQ(host.run(t + "emit(os.date('!%Y-%m-%d %H:%M:%S', " + c.seconds +
                           ") == string.format('%04d-%02d-%02d %02d:%02d:%02d', t.year, t.month, "
                           "t.day, t.hour, t.min, t.sec), os.time(t) == " +
                           c.seconds + ")"),
                  "true\ttrue\n")
            << c.seconds;
    }
}

} // namespace
