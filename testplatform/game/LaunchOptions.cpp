// LaunchOptions: the game program's command line. See LaunchOptions.h.
#include "LaunchOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{
// "--name=value" with `name` given as "--name=": the value's text, or null.
const char* ValueOf(const char* argument, const char* name)
{
    // The name carries its "=", so "--ticks=" cannot match "--tick-rate=30". The result points
    // into the argument itself; for "--ticks=" with nothing after it that is an empty text, not
    // null.
    size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 ? argument + length : nullptr;
}

// The whole text must be a decimal number in [minimum, maximum].
bool ReadNumber(const char* text, long long minimum, long long maximum, long long* value)
{
    // strtoll turns an empty text into 0 without an error and leaves end at the terminator, so
    // "--ticks=" would otherwise pass as 0.
    if (!*text)
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number look bad.
    errno = 0;
    long long number = std::strtoll(text, &end, 10);
    // "60x" stops at the x and fails on *end; a number too large for long long fails on errno. The
    // caller's value is written only once all the tests have passed.
    if (errno != 0 || *end != '\0' || number < minimum || number > maximum)
        return false;
    *value = number;
    return true;
}
}

bool ParseLaunchOptions(int argc, char** argv, LaunchOptions* options, std::string* error)
{
    struct NumberOption
    {
        const char* name;
        long long   minimum;
        long long   maximum;
        void (*store)(LaunchOptions*, long long);
    };
    // ReadNumber applies the range before store runs, so the casts lose nothing: 10000 fits
    // uint32_t, and no negative number reaches an unsigned field. The tick numbers and the slow
    // script start at 1 because 0 in their fields means never or none, while --ticks and
    // --tick-rate give 0 a meaning of its own.
    static const NumberOption numberOptions[] = {
        {"--ticks=", 0, INT64_MAX, [](LaunchOptions* o, long long v) { o->ticks = uint64_t(v); }},
        {"--tick-rate=", 0, 10000, [](LaunchOptions* o, long long v) { o->tickRate = uint32_t(v); }},
        {"--game-version=", INT32_MIN, INT32_MAX, [](LaunchOptions* o, long long v) { o->game.gameVersion = int(v); }},
        {"--restart-at=", 1, INT64_MAX, [](LaunchOptions* o, long long v) { o->restartAt = uint64_t(v); }},
        {"--unload-at=", 1, INT64_MAX, [](LaunchOptions* o, long long v) { o->unloadAt = uint64_t(v); }},
        {"--slow-script=", 1, 1000, [](LaunchOptions* o, long long v) { o->slowScriptMilliseconds = uint32_t(v); }},
    };

    // argv[0] is the program's name. Options are stored as they are read, so after a failure those
    // before the bad argument are already set, and a number given twice keeps its last value.
    for (int i = 1; i < argc; i++)
    {
        const char* argument = argv[i];
        bool known = false;
        for (const NumberOption& option : numberOptions)
        {
            const char* text = ValueOf(argument, option.name);
            if (!text)
                continue;
            long long value;
            // Once a name has matched, a bad value ends the parse: "--tick-rate=20000" gives "bad
            // value in --tick-rate=20000", not an unknown option.
            if (!ReadNumber(text, option.minimum, option.maximum, &value))
            {
                *error = std::string("bad value in ") + argument;
                return false;
            }
            option.store(options, value);
            known = true;
            break;
        }
        // The game's own options: the patterns left out, the fixed frame, the
        // time scale, the window procedure that cannot be hooked, the hitching
        // script, the interpreter's placement.
        if (!known && (ValueOf(argument, "--omit=") || ValueOf(argument, "--fixed-frame=") ||
                       ValueOf(argument, "--time-scale=") ||
                       std::string(argument) == "--unhookable-wndproc" || std::string(argument) == "--spike" ||
                       std::string(argument) == "--routine-calls" ||
                       std::string(argument) == "--many-routine-calls" ||
                       std::string(argument) == "--stuck-script" || ValueOf(argument, "--site-modrm=") ||
                       std::string(argument) == "--branch-into-enter" ||
                       std::string(argument) == "--readonly-interpreter"))
        {
            // Only arguments named in the condition above get this far, so a new option of the
            // game must be added there too, or it ends as unknown.
            if (!Game::ParseArgument(argument, &options->game))
            {
                *error = std::string("bad value in ") + argument;
                return false;
            }
            known = true;
        }
        // These are compared whole, so "--keep-plugins=1" does not match. Each row pairs a name
        // with a pointer to the bool member it sets, so a new switch needs only a field and a row
        // here.
        const std::pair<const char*, bool LaunchOptions::*> switches[] = {
            {"--keep-plugins", &LaunchOptions::keepPlugins},
            {"--offscreen-target", &LaunchOptions::offscreenTarget},
            {"--second-window", &LaunchOptions::secondWindow},
            {"--hide-cursor", &LaunchOptions::hideCursor},
        };
        for (const auto& [name, field] : switches)
            if (!known && std::string(argument) == name)
            {
                options->*field = true;
                known = true;
            }
        // A number option without its "=" also lands here: "--ticks" does not match "--ticks=",
        // and so is reported as unknown.
        if (!known)
        {
            *error = std::string("unknown option ") + argument;
            return false;
        }
    }
    // With no arguments the loop never runs, and the options keep the values the caller passed in.
    return true;
}

const char* LaunchOptionsUsage()
{
    // The adjacent literals join into one constant string, which the caller must not free. The
    // default of 60 ticks per second repeats tickRate's initial value in LaunchOptions, so the two
    // have to change together.
    return "usage: BrackwaterGame.exe [options]\n"
           "  --ticks=N          stop after N ticks (0, the default: run until told to stop)\n"
           "  --tick-rate=HZ     ticks per second (default 60; 0: as fast as possible)\n"
           "  --game-version=V   the game version, which the script host reports (default 90)\n"
           "  --restart-at=K     restart every script main at tick K (ticks count from 1)\n"
           "  --unload-at=K      unload every plug-in at tick K, then keep ticking\n"
           "  --slow-script=MS   a thread whose every update takes MS milliseconds\n"
           "  --omit=NAME[,...]  leave byte patterns out of the game's code: wndproc update\n"
           "                     userpause threads threadcount stacks stackcount hwnd\n"
           "                     runinstr enter leave\n"
           "  --fixed-frame=S    every frame lasts S seconds for the game's clock\n"
           "  --time-scale=F     the game's clock runs at F times the frame's duration\n"
           "  --unhookable-wndproc  the window procedure begins with an instruction\n"
           "                     that an inline hook cannot move\n"
           "  --spike            also start the script lag_spike: ~50 ms of work every 180 updates\n"
           "  --routine-calls    also start the script routine_calls: 1000 routine calls per update\n"
           "  --many-routine-calls  also start the script many_routine_calls: 10,000 routine calls\n"
           "                     per update\n"
           "  --stuck-script     also start the script stuck_calls, which the command\n"
           "                     \"stuck MS\" holds inside one update calling routines\n"
           "  --site-modrm=EE,LL the ModR/M bytes (hex) of the first instruction at the interpreter's\n"
           "                     ENTER and LEAVE sites (the game's own: C4,C3)\n"
           "  --branch-into-enter  a handler in the interpreter jumps to the ENTER site's second\n"
           "                     instruction\n"
           "  --keep-plugins     leave the plug-ins loaded when the game exits\n"
           "  --offscreen-target the render thread leaves a target of its own bound\n"
           "                     through Present, not the back buffer\n"
           "  --second-window    a second window and swap chain, presented before the game's\n"
           "  --hide-cursor      the window's thread hides the cursor (ShowCursor(FALSE))\n"
           "  --readonly-interpreter  the script interpreter's code pages execute-read only\n"
           "Commands on standard input, one a line, are answered on standard output\n"
           "(testplatform/README.md).\n";
}
