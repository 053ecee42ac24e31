// "Save Frame" on the save worker while the render thread goes on, for the
// thread sanitizer: right after each save begins, the window shows another
// frame and lets go of the saved one; the save writes the frame it was given,
// whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"
#include "views/FrameTimeline.h"

namespace
{
// Frame `number`: one thread's update with `calls` calls.
CapturedFrame FrameOf(uint32_t number, uint32_t calls)
{
    CapturedFrame frame;
    frame.frame = number;
    frame.ticksPerSecond = 1000000;
    frame.names = {{7, "script"}};
    uint64_t now = 1000;
    auto put = [&](StreamEvent kind, uint32_t value) { frame.records.push_back({RecordStamp(kind, now++), 7, value}); };
    put(StreamEvent::UpdateBegin, 0);
    for (uint32_t c = 0; c < calls; c++)
    {
        put(StreamEvent::RoutineEnter, 0x100 + c % 16);
        put(StreamEvent::RoutineLeave, 0);
    }
    put(StreamEvent::UpdateEnd, 0);
    return frame;
}

size_t CompleteEvents(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string json = text.str();
    size_t count = 0;
    for (size_t at = json.find("\"ph\":\"X\""); at != std::string::npos; at = json.find("\"ph\":\"X\"", at + 1))
        count++;
    return count;
}
}

TEST(FrameSaveRace, ASaveWritesItsFrameWhileTheWindowShowsOthers)
{
    TempDir dir;
    FrameTimelineWindow window;
    for (uint32_t round = 0; round < 10; round++)
    {
        const uint32_t calls = 2000 + 100 * round;
        ShowFrameTimeline(window, FrameOf(round, calls), 0);
        ASSERT_TRUE(SaveShownFrame(window, "20261219-200000"));
        ShowFrameTimeline(window, FrameOf(1000 + round, 10), 0);
        window.shown.reset();
        ASSERT_TRUE(FinishRecordingSave(window.saver));
        EXPECT_EQ(CompleteEvents("brackwater-frame-" + std::to_string(round) + "-20261219-200000.json"), calls + 1)
            << round;
    }
}
