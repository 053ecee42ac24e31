// The game's scripts: a small assembler for the interpreter's instruction set
// (GameLayout.h) and the catalog of scripts the game knows by name.
//
// Each script's main routine begins at offset 0 with ENTER; its frame sits on
// a return address of VM_RETURN_END, so its LEAVE ends the script. Frame slots
// of a routine with P arguments: 0..P-1 the arguments, P the return address,
// P+1 the caller's frame, P+2... the locals (Local(i) below).
#include <cctype>
#include <cstring>

#include "GameInternal.h"

namespace Game::Internal
{
namespace
{
class Assembler
{
public:
    using Label = size_t;

    Label NewLabel()
    {
        labels.push_back(Unbound);
        return labels.size() - 1;
    }
    void Bind(Label label) { labels[label] = code.size(); }
    // NOPs up to a code offset, so that what follows begins there.
    void PadTo(uint32_t offset)
    {
        while (code.size() < offset)
            U8(OP_NOP);
    }

    void Enter(uint8_t params, uint16_t locals)
    {
        U8(OP_ENTER);
        U8(params);
        U16(locals);
        U8(0);
    }
    void Leave(uint8_t params, uint8_t results)
    {
        U8(OP_LEAVE);
        U8(params);
        U8(results);
    }
    void Call(Label target) { Branch(OP_CALL, target); }
    void Jmp(Label target) { Branch(OP_JMP, target); }
    void Jz(Label target) { Branch(OP_JZ, target); }
    void Push(int32_t value)
    {
        U8(OP_PUSH);
        U32(uint32_t(value));
    }
    void Get(uint8_t slot)
    {
        U8(OP_LOCAL);
        U8(slot);
    }
    void Set(uint8_t slot)
    {
        U8(OP_SET_LOCAL);
        U8(slot);
    }
    void Add() { U8(OP_ADD); }
    void Sub() { U8(OP_SUB); }
    void Less() { U8(OP_LT); }
    void Drop() { U8(OP_DROP); }
    void Wait(uint16_t updates)
    {
        U8(OP_WAIT);
        U16(updates);
    }
    void Burn(uint16_t units)
    {
        U8(OP_BURN);
        U16(units);
    }
    void Report() { U8(OP_REPORT); }

    // The frame slot of local i in a routine with `params` arguments.
    static uint8_t Local(uint8_t params, uint8_t i) { return uint8_t(params + 2 + i); }

    std::vector<uint8_t> Finish()
    {
        for (auto [at, label] : fixups)
        {
            uint32_t target = uint32_t(labels[label]);
            std::memcpy(&code[at], &target, 4);
        }
        return std::move(code);
    }

private:
    static constexpr size_t Unbound = ~size_t(0);

    void U8(uint8_t v) { code.push_back(v); }
    void U16(uint16_t v)
    {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    void U32(uint32_t v)
    {
        U16(uint16_t(v));
        U16(uint16_t(v >> 16));
    }
    void Branch(uint8_t op, Label target)
    {
        U8(op);
        fixups.push_back({code.size(), target});
        U32(0);
    }

    std::vector<uint8_t> code;
    std::vector<size_t> labels;
    std::vector<std::pair<size_t, Label>> fixups;
};

// ---- The scripts ---------------------------------------------------------------

// Runs once and ends in its first update: leaves an empty slot behind.
std::vector<uint8_t> Startup()
{
    Assembler a;
    a.Enter(0, 0);
    a.Burn(20);
    a.Leave(0, 0);
    return a.Finish();
}

// Each update: outer -> middle -> inner, inner: four routine calls, three deep.
std::vector<uint8_t> NestedCalls()
{
    Assembler a;
    auto loop = a.NewLabel(), outer = a.NewLabel(), middle = a.NewLabel(), inner = a.NewLabel();
    a.Enter(0, 0);
    a.Bind(loop);
    a.Call(outer);
    a.Wait(0);
    a.Jmp(loop);
    a.Bind(outer);
    a.Enter(0, 0);
    a.Burn(10);
    a.Call(middle);
    a.Burn(10);
    a.Leave(0, 0);
    a.Bind(middle);
    a.Enter(0, 0);
    a.Burn(10);
    a.Call(inner);
    a.Call(inner);
    a.Leave(0, 0);
    a.Bind(inner);
    a.Enter(0, 0);
    a.Burn(15);
    a.Leave(0, 0);
    return a.Finish();
}

// Each update: sum(n) = n + sum(n - 1), recursively from `depth`; reports the
// result. With a stack too small for the depth it dies of a stack overflow.
std::vector<uint8_t> Recursion(int32_t depth, uint16_t burn)
{
    Assembler a;
    auto loop = a.NewLabel(), sum = a.NewLabel(), base = a.NewLabel();
    a.Enter(0, 0);
    a.Bind(loop);
    a.Push(depth);
    a.Call(sum);
    a.Report();
    a.Wait(0);
    a.Jmp(loop);
    a.Bind(sum);  // sum(n)
    a.Enter(1, 0);
    a.Get(0);
    a.Jz(base);
    a.Burn(burn);
    a.Get(0);
    a.Get(0);
    a.Push(1);
    a.Sub();
    a.Call(sum);
    a.Add();
    a.Leave(1, 1);
    a.Bind(base);
    a.Push(0);
    a.Leave(1, 1);
    return a.Finish();
}

// A routine that spans a WAIT: it is entered in one update and left in the next.
std::vector<uint8_t> WaitInside()
{
    Assembler a;
    auto loop = a.NewLabel(), task = a.NewLabel();
    a.Enter(0, 0);
    a.Bind(loop);
    a.Call(task);
    a.Wait(0);
    a.Jmp(loop);
    a.Bind(task);
    a.Enter(0, 0);
    a.Burn(20);
    a.Wait(0);
    a.Burn(20);
    a.Leave(0, 0);
    return a.Finish();
}

// Each update: `calls` calls of an empty routine, one after the other.
std::vector<uint8_t> ManyCalls(int32_t calls)
{
    Assembler a;
    auto loop = a.NewLabel(), next = a.NewLabel(), done = a.NewLabel(), leaf = a.NewLabel();
    const uint8_t left = Assembler::Local(0, 0);
    a.Enter(0, 1);
    a.Bind(loop);
    a.Push(calls);
    a.Set(left);
    a.Bind(next);
    a.Call(leaf);
    a.Get(left);
    a.Push(1);
    a.Sub();
    a.Set(left);
    a.Get(left);
    a.Jz(done);
    a.Jmp(next);
    a.Bind(done);
    a.Wait(0);
    a.Jmp(loop);
    a.Bind(leaf);
    a.Enter(0, 0);
    a.Leave(0, 0);
    return a.Finish();
}

// One WAIT per update, until the game holds it (Game::StickScript): then, in
// one update, calls of an empty routine one after the other for as long as
// its first local (StuckFlagSlot of its stack, set and cleared by the game)
// is not 0. Its instruction budget is lifted (the catalog's entry), so it can
// stay in that update for seconds, as a script stuck in a loop does.
std::vector<uint8_t> StuckCalls()
{
    Assembler a;
    auto loop = a.NewLabel(), rest = a.NewLabel(), leaf = a.NewLabel();
    const uint8_t held = Assembler::Local(0, 0);
    static_assert(StuckFlagSlot == 2, "the main routine's frame is at slot 0: its first local is slot 2");
    a.Enter(0, 1);
    a.Bind(loop);
    a.Get(held);
    a.Jz(rest);
    a.Call(leaf);
    a.Jmp(loop);
    a.Bind(rest);
    a.Wait(0);
    a.Jmp(loop);
    a.Bind(leaf);
    a.Enter(0, 0);
    a.Leave(0, 0);
    return a.Finish();
}

// `units` of work per update, or per update that it is awake.
std::vector<uint8_t> Loop(uint16_t units, uint16_t sleep)
{
    Assembler a;
    auto loop = a.NewLabel();
    a.Enter(0, 0);
    a.Bind(loop);
    if (units)
        a.Burn(units);
    a.Wait(sleep);
    a.Jmp(loop);
    return a.Finish();
}

// Sleeps `sleep` updates, then calls a routine that burns `units` in one
// update, over and over: a script that makes the game hitch now and then,
// all of the hitch inside one routine call. The routine begins at
// LagSpikeRoutine whatever comes before it.
std::vector<uint8_t> Spike(uint16_t units, uint16_t sleep)
{
    Assembler a;
    auto loop = a.NewLabel(), hitch = a.NewLabel();
    a.Enter(0, 0);
    a.Bind(loop);
    a.Wait(sleep);
    a.Call(hitch);
    a.Jmp(loop);
    a.PadTo(LagSpikeRoutine);
    a.Bind(hitch);
    a.Enter(0, 0);
    a.Burn(units);
    a.Leave(0, 0);
    return a.Finish();
}

// Counts `updates` down, one per update, reporting the count, then ends in
// the update after: updates + 1 in all.
std::vector<uint8_t> ShortLived(int32_t updates)
{
    Assembler a;
    auto loop = a.NewLabel(), done = a.NewLabel();
    const uint8_t left = Assembler::Local(0, 0);
    a.Enter(0, 1);
    a.Push(updates);
    a.Set(left);
    a.Bind(loop);
    a.Get(left);
    a.Jz(done);
    a.Get(left);
    a.Push(1);
    a.Sub();
    a.Set(left);
    a.Get(left);
    a.Report();
    a.Burn(5);
    a.Wait(0);
    a.Jmp(loop);
    a.Bind(done);
    a.Leave(0, 0);
    return a.Finish();
}

// A game script whose name merely looks like a plug-in's: light work and a
// helper routine, awake every other update.
std::vector<uint8_t> FakeAsi()
{
    Assembler a;
    auto loop = a.NewLabel(), helper = a.NewLabel();
    a.Enter(0, 0);
    a.Bind(loop);
    a.Burn(30);
    a.Call(helper);
    a.Wait(1);
    a.Jmp(loop);
    a.Bind(helper);
    a.Enter(0, 0);
    a.Burn(10);
    a.Leave(0, 0);
    return a.Finish();
}

struct Entry
{
    const char* name;
    uint32_t defaultStackSize;
    std::vector<uint8_t> (*build)();
    uint32_t budget = VM_INSTRUCTION_BUDGET;
};

std::vector<Program> BuildCatalog()
{
    const Entry entries[] = {
        {"startup", 128, Startup},
        {"nested_calls", 512, NestedCalls},
        {"recursion", 512, [] { return Recursion(8, 3); }},
        {"wait_inside", 256, WaitInside},
        {"busy_worker", 256, [] { return Loop(600, 0); }},
        {"idle_watcher", 128, [] { return Loop(0, 0); }},
        {"short_lived", 128, [] { return ShortLived(90); }},
        {"Fake.ASI", 256, FakeAsi},
        // Not started by the game; for starting by name.
        {"on_demand", 256, [] { return Loop(50, 0); }},
        {"deep_recursion", 2048, [] { return Recursion(300, 0); }},
        // Started with the game's option --spike: about 50 ms every 180 updates,
        // in one call of its routine at LagSpikeRoutine.
        {"lag_spike", 128, [] { return Spike(30000, 179); }},
        // Started with the game's option --routine-calls: 1000 routine calls per update.
        {"routine_calls", 128, [] { return ManyCalls(1000); }},
        // Started with the game's option --many-routine-calls: 10,000 routine calls per update.
        {"many_routine_calls", 128, [] { return ManyCalls(10000); }},
        // Started with the game's option --stuck-script: held inside one update by
        // Game::StickScript, without an instruction budget.
        {"stuck_calls", 128, StuckCalls, 0xFFFFFFFFu},
        // Started by Game::Churn, thousands of times: ChurnUpdates updates, then it ends.
        {"churn", 64, [] { return ShortLived(int32_t(ChurnUpdates) - 1); }},
    };
    std::vector<Program> catalog;
    catalog.reserve(std::size(entries));
    for (const Entry& e : entries)
    {
        Program p{};
        p.bytes = e.build();
        p.code = p.bytes.data();
        p.codeSize = uint32_t(p.bytes.size());
        p.defaultStackSize = e.defaultStackSize;
        p.budget = e.budget;
        p.name = e.name;
        catalog.push_back(std::move(p));
    }
    return catalog;
}
}

const std::vector<Program>& Catalog()
{
    static const std::vector<Program> catalog = BuildCatalog();
    return catalog;
}

// Where a script's routines begin (its ENTER instructions) and where it can
// stop (its WAIT instructions), walking its code instruction by instruction.
void ScriptLandmarks(const Program& program, std::vector<uint32_t>* routines, std::vector<uint32_t>* waits)
{
    static const uint8_t size[OPCODE_COUNT] = {1, 5, 3, 5, 5, 5, 5, 2, 2, 1, 1, 1, 1, 3, 3, 1};
    for (uint32_t at = 0; at < program.codeSize && program.code[at] < OPCODE_COUNT; at += size[program.code[at]])
    {
        if (program.code[at] == OP_ENTER)
            routines->push_back(at);
        else if (program.code[at] == OP_WAIT)
            waits->push_back(at);
    }
}

const std::vector<const char*>& StartupScripts()
{
    static const std::vector<const char*> names = {"startup",     "nested_calls", "recursion",   "wait_inside",
                                                   "busy_worker", "idle_watcher", "short_lived", "Fake.ASI"};
    return names;
}

int FindProgram(const char* name)
{
    const std::vector<Program>& catalog = Catalog();
    for (size_t i = 0; i < catalog.size(); i++)
    {
        const std::string& known = catalog[i].name;
        size_t n = 0;
        while (n < known.size() && name[n] && std::tolower(uint8_t(name[n])) == std::tolower(uint8_t(known[n])))
            n++;
        if (n == known.size() && name[n] == 0)
            return int(i);
    }
    return -1;
}

// Jenkins' one-at-a-time hash of the lower-case name.
uint32_t HashName(const char* name)
{
    uint32_t h = 0;
    for (; *name; name++)
    {
        h += uint8_t(std::tolower(uint8_t(*name)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}
}
