// Which thread names belong to the script host and its plug-ins.
#include <gtest/gtest.h>

#include "components/HostedThreads.h"

// Pins the matching rule row by row: "control_thread" counts only as the whole name, while ".asi"
// counts anywhere in it, as in "x.asi.backup"; both are case-sensitive.
TEST(IsHostedThreadName, Table)
{
    struct Case
    {
        const char* name;
        bool        hosted;
    } cases[] = {
        {"control_thread", true},
        {"Brackwater.asi", true},
        {"x.asi.backup", true},
        {".asi", true},
        {"..asi", true},
        {"CONTROL_THREAD", false},
        {"control_thread2", false},
        {"control", false},
        {"Brackwater.ASI", false},
        {".as", false},
        {"asi", false},
        {"", false},
        {"main_persistent", false},
    };
    // EXPECT_EQ carries on after a mismatch, so the quoted name tells which row failed, even the
    // empty one.
    for (const Case& c : cases)
        EXPECT_EQ(IsHostedThreadName(c.name), c.hosted) << '"' << c.name << '"';
}
