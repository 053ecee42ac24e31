// TestControl: the command channel's commands. See TestControl.h.
//
// A command line becomes a list of steps; a step either acts (sends a
// message, writes the answer) or waits for a count of presented frames or
// game ticks, or for the swap chain's buffer size. Poll runs steps until one
// must wait, and takes the next line only when the last command's steps are
// all done.
#include "TestControl.h"

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <sstream>
#include <vector>

#include "CommandChannel.h"
#include "Game.h"
#include "GameWindow.h"
#include "RenderThread.h"

namespace TestControl
{
namespace
{
struct Step
{
    enum class Kind
    {
        Act,         // run `act`
        Frames,      // until `count` more frames were presented
        Ticks,       // until `count` more ticks ran
        BufferSize,  // until the swap chain's buffers are width x height
    };
    Kind kind = Kind::Act;
    std::function<void()> act;
    uint64_t count = 0;
    uint32_t width = 0, height = 0;
    bool armed = false;   // target fixed (when the step came first)
    uint64_t target = 0;
};

std::deque<Step> steps;
std::bitset<256> keysDown;      // for the previous-state bit of key messages
WPARAM mouseButtons;            // MK_LBUTTON while the left button is down

Step Act(std::function<void()> act)
{
    Step step;
    step.act = std::move(act);
    return step;
}

Step Wait(Step::Kind kind, uint64_t count)
{
    Step step;
    step.kind = kind;
    step.count = count;
    return step;
}

Step Ok() { return Act([] { CommandChannel::WriteLine("ok"); }); }

bool ReadNumber(const std::string& text, uint64_t* value)
{
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    *value = number;
    return true;
}

// ---- Keyboard and mouse messages ----------------------------------------------

bool IsExtendedKey(UINT key)
{
    switch (key)
    {
    case VK_RCONTROL: case VK_RMENU: case VK_INSERT: case VK_DELETE: case VK_HOME: case VK_END:
    case VK_PRIOR: case VK_NEXT: case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN:
    case VK_NUMLOCK: case VK_DIVIDE: case VK_SNAPSHOT: case VK_LWIN: case VK_RWIN: case VK_APPS:
        return true;
    default:
        return false;
    }
}

// The lParam of a key message: repeat count 1 (bits 0-15), scan code (16-23),
// extended key (24), previous key state (30), transition state (31).
LPARAM KeyLParam(UINT key, bool up, bool wasDown)
{
    const UINT scanCode = MapVirtualKeyW(key, MAPVK_VK_TO_VSC) & 0xFF;
    uint32_t bits = 1u | (scanCode << 16);
    if (IsExtendedKey(key))
        bits |= 1u << 24;
    if (up || wasDown)
        bits |= 1u << 30;
    if (up)
        bits |= 1u << 31;
    return LPARAM(bits);
}

void SendKey(HWND window, UINT key, bool up)
{
    const bool wasDown = key < keysDown.size() && keysDown[key];
    SendMessageW(window, up ? WM_KEYUP : WM_KEYDOWN, key, KeyLParam(key, up, wasDown));
    if (key < keysDown.size())
        keysDown[key] = !up;
}

// A character comes with the lParam of the key press that typed it.
void SendChar(HWND window, UINT code)
{
    const SHORT typedBy = VkKeyScanW(WCHAR(code));
    const UINT key = typedBy == -1 ? 0 : UINT(typedBy & 0xFF);
    const bool wasDown = key < keysDown.size() && keysDown[key];
    SendMessageW(window, WM_CHAR, code, KeyLParam(key, false, wasDown));
}

// The cursor really moves (SetCursorPos): Dear ImGui's Win32 back-end reads
// its position, not the messages'.
void SendMouse(HWND window, UINT message, int x, int y)
{
    POINT screen = {x, y};
    ClientToScreen(window, &screen);
    SetCursorPos(screen.x, screen.y);
    if (message == WM_LBUTTONDOWN)
        mouseButtons |= MK_LBUTTON;
    else if (message == WM_LBUTTONUP)
        mouseButtons &= ~WPARAM(MK_LBUTTON);
    SendMessageW(window, message, mouseButtons, MAKELPARAM(x, y));
}

// ---- Commands ---------------------------------------------------------------------

using Words = std::vector<std::string>;

// Appends the steps of one command, or answers it with an error at once.
// Returns the error text, empty when the command was accepted.
std::string Expand(GameProgram& game, const Words& w)
{
    const std::string& name = w.empty() ? std::string() : w[0];
    HWND window = game.window;
    uint64_t a = 0, b = 0;
    const bool rendering = RenderThread::Status().ready;

    if (name == "key" && w.size() == 3 && (w[1] == "down" || w[1] == "up") && ReadNumber(w[2], &a) && a < 0x10000)
    {
        const bool up = w[1] == "up";
        steps.push_back(Act([=] { SendKey(window, UINT(a), up); }));
    }
    else if (name == "char" && w.size() == 2 && ReadNumber(w[1], &a) && a < 0x110000)
    {
        steps.push_back(Act([=] { SendChar(window, UINT(a)); }));
    }
    else if (name == "mouse" && w.size() == 4 && ReadNumber(w[2], &a) && ReadNumber(w[3], &b) && a < 0x8000 &&
             b < 0x8000 && (w[1] == "move" || w[1] == "down" || w[1] == "up"))
    {
        const UINT message = w[1] == "move" ? WM_MOUSEMOVE : w[1] == "down" ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        steps.push_back(Act([=] { SendMouse(window, message, int(a), int(b)); }));
    }
    else if (name == "click" && w.size() == 3 && ReadNumber(w[1], &a) && ReadNumber(w[2], &b) && a < 0x8000 &&
             b < 0x8000)
    {
        // Dear ImGui samples the button once a frame: down and up must fall
        // into different frames, with the cursor already in place.
        if (!rendering)
            return "no frames are presented";
        for (UINT message : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP})
        {
            steps.push_back(Act([=] { SendMouse(window, message, int(a), int(b)); }));
            steps.push_back(Wait(Step::Kind::Frames, 2));
        }
    }
    else if (name == "frames" && w.size() == 2 && ReadNumber(w[1], &a))
    {
        if (!rendering)
            return "no frames are presented";
        steps.push_back(Wait(Step::Kind::Frames, a));
    }
    else if (name == "ticks" && w.size() == 2 && ReadNumber(w[1], &a))
    {
        steps.push_back(Wait(Step::Kind::Ticks, a));
    }
    else if (name == "resize" && w.size() == 3 && ReadNumber(w[1], &a) && ReadNumber(w[2], &b) && a >= 1 &&
             b >= 1 && a < 0x8000 && b < 0x8000)
    {
        if (!rendering)
            return "no frames are presented";
        steps.push_back(Act([=] {
            GameWindow::ResizeClient(window, int(a), int(b));
            Game::SetWindowHandle(window);  // the size the game reports
        }));
        Step wait = Wait(Step::Kind::BufferSize, 0);
        wait.width = uint32_t(a);
        wait.height = uint32_t(b);
        steps.push_back(wait);
    }
    else if (name == "foreground" && w.size() == 1)
    {
        steps.push_back(Act([=] { SetForegroundWindow(window); }));
    }
    else if (name == "restart" && w.size() == 1)
    {
        steps.push_back(Act([&game] { RestartScripts(game); }));
    }
    else if (name == "unload" && w.size() == 1)
    {
        steps.push_back(Act([&game] { UnloadPlugins(game); }));
    }
    else if (name == "load" && w.size() == 1)
    {
        steps.push_back(Act([&game] { LoadPlugins(game); }));
    }
    else if (name == "unload-during-update" &&
             (w.size() == 1 || (w.size() == 2 && ReadNumber(w[1], &a) && a >= 1 && a <= 60000)))
    {
        if (!UnloadDuringNextUpdate(game, w.size() == 2 ? uint32_t(a) : 0))
            return "no slow script, or an unload is under way";
        // The next tick's slow update starts the unload; the tick ends once it
        // is over.
        steps.push_back(Wait(Step::Kind::Ticks, 1));
        steps.push_back(Act([&game] {
            CommandChannel::WriteLine(game.slow.answer.empty() ? "unload plugins=0 began_inside=0 waited=0"
                                                               : game.slow.answer);
        }));
    }
    else if (name == "stuck" && w.size() == 2 && ReadNumber(w[1], &a) && a >= 1 && a <= 60000)
    {
        if (!Game::StickScript(uint32_t(a)))
            return "no stuck script, or it is held already";
        // The next tick's update of stuck_calls is the held one; the tick ends
        // after it.
        steps.push_back(Wait(Step::Kind::Ticks, 1));
        steps.push_back(Act([] {
            const Game::StuckUpdate update = Game::FinishStuckScript();
            char line[96];
            std::snprintf(line, sizeof line, "stuck ms=%u calls=%llu", update.milliseconds,
                          static_cast<unsigned long long>(update.calls));
            CommandChannel::WriteLine(line);
        }));
    }
    else if (name == "churn" && (w.size() == 2 || w.size() == 3) && ReadNumber(w[1], &a) && a >= 1 &&
             a <= 1000000 && (w.size() == 2 || (ReadNumber(w[2], &b) && b >= 1 && b <= 64)))
    {
        const uint32_t perTick = w.size() == 3 ? uint32_t(b) : 8;
        steps.push_back(Act([=] { Game::Churn(uint32_t(a), perTick); }));
    }
    else if (name == "script-load-ticks" && w.size() == 2 && (w[1] == "never" || ReadNumber(w[1], &a)))
    {
        const uint64_t ticks = w[1] == "never" ? Game::NeverLoads : uint64_t(a);
        steps.push_back(Act([=] { Game::SetScriptLoadTicks(ticks); }));
    }
    else if (name == "dump" && w.size() == 1)
    {
        steps.push_back(Act([&game] {
            std::istringstream lines(DumpProgramState(game));
            for (std::string line; std::getline(lines, line);)
                CommandChannel::WriteLine(line);
        }));
    }
    else if (name == "hold" && w.size() == 2 && (w[1] == "on" || w[1] == "off"))
    {
        const bool on = w[1] == "on";
        steps.push_back(Act([&game, on] { game.held = on; }));
    }
    else if (name == "quit" && w.size() == 1)
    {
        steps.push_back(Ok());
        steps.push_back(Act([&game] { game.quitRequested = true; }));
        return {};
    }
    else
    {
        return name.empty() ? "empty command" : "unknown command or bad arguments: " + name;
    }
    steps.push_back(Ok());
    return {};
}

bool Ready(Step& step, const GameProgram& game)
{
    const RenderThread::RenderStatus& render = RenderThread::Status();
    switch (step.kind)
    {
    case Step::Kind::Act:
        return true;
    case Step::Kind::Frames:
        if (!step.armed)
            step.target = render.framesPresented.load() + step.count;
        step.armed = true;
        return render.framesPresented.load() >= step.target;
    case Step::Kind::Ticks:
        if (!step.armed)
            step.target = game.tick + step.count;
        step.armed = true;
        return game.tick >= step.target;
    case Step::Kind::BufferSize:
        return render.bufferWidth.load() == step.width && render.bufferHeight.load() == step.height;
    }
    return true;
}
}

bool TicksWanted(const GameProgram& game)
{
    if (steps.empty() || steps.front().kind != Step::Kind::Ticks)
        return false;
    const Step& step = steps.front();
    return !step.armed || game.tick < step.target;
}

void Poll(GameProgram& game)
{
    while (!game.quitRequested)
    {
        if (steps.empty())
        {
            std::string line;
            if (!CommandChannel::NextLine(&line))
                return;
            std::istringstream in(line);
            Words words;
            for (std::string word; in >> word;)
                words.push_back(word);
            std::string error = Expand(game, words);
            if (!error.empty())
                CommandChannel::WriteLine("error " + error);
            continue;
        }
        Step& step = steps.front();
        if (!Ready(step, game))
            return;
        if (step.act)
            step.act();
        steps.pop_front();
    }
}
}
