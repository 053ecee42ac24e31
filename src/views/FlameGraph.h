// FlameGraph: a thread's call tree (CallTree.h) as a flame graph, drawn with
// Dear ImGui's draw list on the render thread.
//
// One bar per node, as wide as the node's total time, with the calls it made
// on top of it, left to right largest first; the thread itself is the bottom
// bar. A bar's width less its callees' is its self time. Callees narrower
// than a pixel are drawn together as one grey bar (their own callees are
// not drawn), so a few thousand nodes stay readable and cost what the visible
// bars cost.
//
// Zoom: a click on a bar makes it fill the width, its callers below it
// across the whole width (dimmed); a click on a caller zooms out to it, a
// click on the background zooms out one level. Hovering a bar shows its
// name, calls, self and total time. The zoom follows a rebuilt tree (a
// refresh of the results) by the routines on its path.
//
// The layout is a pure function (LayOutFlameGraph) tested apart from the
// drawing; DrawFlameGraph lays out again only when the tree, the zoom or the
// width changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "views/CallTree.h"
#include "views/RoutineNames.h"

// Narrower bars are merged with their narrow siblings.
inline constexpr float MinFlameBarWidth = 1.0f;

struct FlameBar
{
    float    x0, x1;  // pixels from the graph's left edge
    uint32_t row;     // 0: the bottom row
    uint32_t node;    // the node shown; of merged bars, the first (widest) of them
    uint32_t merged;  // 1, or the number of narrow siblings drawn as this bar
    uint64_t ticks;   // the node's total, or the merged nodes' sum
    bool     caller;  // a caller of the zoomed node, across the width below it
};

struct FlameLayout
{
    std::vector<FlameBar> bars;  // a bar before the bars on top of it
    uint32_t              rows = 0;
    std::vector<uint32_t> scratch;
};

// Lays `tree` out across `width` pixels with node `zoom` filling the width
// (0: the root; a node the tree lacks counts as 0). Reuses the layout's buffers.
void LayOutFlameGraph(const CallTree& tree, uint32_t zoom, float width, FlameLayout& layout);

// The bar under a point `x` pixels from the left edge, in row `row`; -1 for none.
int FlameBarAt(const FlameLayout& layout, float x, uint32_t row);

// What the graph writes besides numbers.
struct FlameGraphText
{
    const char*             threadName = "";  // the bottom bar's label
    const RoutineNameTable* names = nullptr;  // the script's routine names; null, or a routine not named: its key
    int64_t                 ticksPerSecond = 1;
};

// A bar's label ("0x1A2B" for a routine without a name); into `buffer`, or
// a pointer to the name itself.
const char* FlameBarLabel(const CallTree& tree, const FlameBar& bar, const FlameGraphText& text, char* buffer,
                          size_t size);
// What hovering a bar shows: its name (with the key beside a name), calls,
// self and total time, recursion depth; for merged bars their number and
// time. Lines without a line end after the last.
std::string FlameBarTooltip(const CallTree& tree, const FlameBar& bar, const FlameGraphText& text);

// A warm colour per routine key, the same in every frame and every drawing
// (the flame graph's bars, the frame timeline's calls).
ImU32 RoutineColour(uint32_t key);

// The rest of the palette that the flame graph and the frame timeline share:
// the canvas, merged boxes, a label on a box, the hovered box's outline.
inline constexpr ImU32 CallCanvasColour = IM_COL32(20, 20, 24, 255);
inline constexpr ImU32 MergedCallColour = IM_COL32(110, 110, 110, 255);
inline constexpr ImU32 CallLabelColour = IM_COL32(20, 20, 20, 255);
inline constexpr ImU32 HoveredCallOutline = IM_COL32(255, 255, 255, 255);

// The graph's state on the render thread, kept between frames.
struct FlameGraphView
{
    uint32_t              zoom = 0;   // the node filling the width
    std::vector<uint32_t> zoomPath;   // the keys from the root's callee to it
    FlameLayout           layout;
    int                   hovered = -1;  // the bar under the mouse in the last frame
    ImVec2                canvasMin, canvasMax;  // where the last frame drew the bars, on the screen
    float                 rowHeight = 0;

    // The layout's inputs, to tell when to lay out again.
    const CallTree* laidOutTree = nullptr;
    uint32_t        laidOutBuild = 0;
    uint32_t        laidOutZoom = 0;
    float           laidOutWidth = 0;
    bool            scrollToBottom = true;

    // Makes `node` fill the width (0: zoomed out).
    void ZoomTo(const CallTree& tree, uint32_t node);
    // The screen rectangle of a bar as the last frame drew it.
    void BarRect(const FlameBar& bar, ImVec2* min, ImVec2* max) const;
};

// Draws the graph in a child region of `size` (0 in either: the rest of the
// window's content region that way), and takes its hover and clicks.
void DrawFlameGraph(FlameGraphView& view, const CallTree& tree, const FlameGraphText& text, ImVec2 size = ImVec2(0, 0));
