// FlameGraph: the layout of a call tree as bars and their drawing. See
// FlameGraph.h.
#include "views/FlameGraph.h"

#include <algorithm>
#include <cstdio>

#include "views/Recording.h"

// ---- Layout ----------------------------------------------------------------------

namespace
{
// A node waiting for its bar. The left edge is kept in double, so rounding to float happens once,
// when the bar is stored, and does not add up along a row or up the levels.
struct Pending
{
    uint32_t node;
    uint32_t row;
    double   x0;
};
}

void LayOutFlameGraph(const CallTree& tree, uint32_t zoom, float width, FlameLayout& layout)
{
    layout.bars.clear();
    layout.rows = 0;
    // An empty tree gives no bars and zero rows; everything below needs at least the root at index
    // 0.
    if (tree.nodes.empty())
        return;
    if (zoom >= tree.nodes.size())
        zoom = 0;

    // The zoomed node's callers, the root first, each across the width.
    std::vector<uint32_t>& path = layout.scratch;
    path.clear();
    for (uint32_t n = tree.nodes[zoom].parent; n != NoNode; n = tree.nodes[n].parent)
        path.push_back(n);
    std::reverse(path.begin(), path.end());
    // A caller's row is its depth: path[0] is the root in row 0, and the zoomed node lands in the
    // row after the last caller. With zoom 0 the path is empty and the root itself takes row 0.
    for (uint32_t row = 0; row < path.size(); row++)
        layout.bars.push_back({0, width, row, path[row], 1, tree.nodes[path[row]].stats.totalTicks, true});

    // The zoomed node and what it called, depth first. Children come largest
    // first, so once one is narrower than a pixel so are the rest: they make
    // one bar, if together they are as wide as a pixel.
    const uint64_t zoomTicks = tree.nodes[zoom].stats.totalTicks;
    // With width 800 and a zoomed node of 4000 ticks the scale is 0.2, so a callee of 1000 ticks
    // is 200 pixels wide. A zoomed node without any time gets scale 0: every callee then has width
    // 0 and only the zoomed bar is drawn.
    const double scale = zoomTicks ? double(width) / double(zoomTicks) : 0.0;
    const uint32_t zoomRow = uint32_t(path.size());
    uint32_t top = zoomRow;
    std::vector<Pending> stack;
    stack.push_back({zoom, zoomRow, 0.0});
    while (!stack.empty())
    {
        const Pending at = stack.back();
        stack.pop_back();
        const CallTreeNode& node = tree.nodes[at.node];
        // The zoomed bar's right edge is the width itself, not a product: rounding could miss it,
        // and a node of zero ticks would have no width.
        const double x1 = at.node == zoom ? double(width) : at.x0 + double(node.stats.totalTicks) * scale;
        layout.bars.push_back({float(at.x0), float(x1), at.row, at.node, 1, node.stats.totalTicks, false});
        top = std::max(top, at.row);
        double x = at.x0;
        const uint32_t* children = tree.ChildrenOf(at.node);
        for (uint32_t c = 0; c < node.childCount; c++)
        {
            const uint64_t ticks = tree.nodes[children[c]].stats.totalTicks;
            const double w = double(ticks) * scale;
            // At a scale of 0.2, remaining callees of 4, 3 and 1 ticks are 0.8, 0.6 and 0.2 pixels
            // wide; together they make one bar of 1.6 pixels with merged 3 and ticks 8. A single
            // narrow callee left over is below the limit by itself, so a bar made here stands for
            // at least two nodes. None of them goes on the stack, which leaves out their own
            // callees too.
            if (w < MinFlameBarWidth)
            {
                uint64_t rest = 0;
                for (uint32_t r = c; r < node.childCount; r++)
                    rest += tree.nodes[children[r]].stats.totalTicks;
                const double restWidth = double(rest) * scale;
                if (restWidth >= MinFlameBarWidth)
                {
                    layout.bars.push_back({float(x), float(x + restWidth), at.row + 1, children[c],
                                           node.childCount - c, rest, false});
                    top = std::max(top, at.row + 1);
                }
                break;
            }
            // The stack hands siblings back last first, so bars of a row are not stored left to
            // right. A bar still comes before those on top of it, since callees are pushed only
            // after their caller's bar is stored.
            stack.push_back({children[c], at.row + 1, x});
            x += w;
        }
    }
    layout.rows = top + 1;
}

// The right edge is exclusive: where one bar ends at 200 and the next starts there, x = 200 finds
// the next one. Bars in a row do not overlap, so the first match is the only one, whatever the
// order they are stored in.
int FlameBarAt(const FlameLayout& layout, float x, uint32_t row)
{
    for (size_t b = 0; b < layout.bars.size(); b++)
    {
        const FlameBar& bar = layout.bars[b];
        if (bar.row == row && x >= bar.x0 && x < bar.x1)
            return int(b);
    }
    return -1;
}

// ---- Text ------------------------------------------------------------------------

const char* FlameBarLabel(const CallTree& tree, const FlameBar& bar, const FlameGraphText& text, char* buffer,
                          size_t size)
{
    const CallTreeNode& node = tree.nodes[bar.node];
    // Merged bars are tested first because their node is only the first of the siblings, whose
    // name would mislabel the rest.
    if (bar.merged > 1)
    {
        std::snprintf(buffer, size, "%u more", bar.merged);
        return buffer;
    }
    if (node.routine == NoRoutine)
        return text.threadName;
    // The name is returned without a copy, so the label must be used while the name table is
    // unchanged; in the other cases it lasts as long as the buffer or the thread's name.
    if (text.names)
        if (const std::string* name = RoutineNameAt(*text.names, node.stats.key))
            return name->c_str();
    std::snprintf(buffer, size, "0x%X", node.stats.key);
    return buffer;
}

std::string FlameBarTooltip(const CallTree& tree, const FlameBar& bar, const FlameGraphText& text)
{
    const CallTreeNode& node = tree.nodes[bar.node];
    // A clock rate of zero or less counts as 1, which keeps the division below defined.
    const double perSecond = double(text.ticksPerSecond > 0 ? text.ticksPerSecond : 1);
    auto seconds = [&](uint64_t ticks) { return SecondsText(float(double(ticks) / perSecond)); };
    std::string tip;
    if (bar.merged > 1)
    {
        tip = std::to_string(bar.merged) + " routines, each narrower than a pixel\n";
        tip += "Total: " + seconds(bar.ticks);
        // The times bring their own line end from SecondsText, so the last character is dropped
        // here.
        tip.pop_back();
        return tip;
    }
    char key[16];
    const char* label = FlameBarLabel(tree, bar, text, key, sizeof key);
    tip = label;
    // This compares pointers, not text: the label is the buffer itself when the routine has no
    // name, and then it already shows the key.
    if (node.routine != NoRoutine && label != key)
        tip += " (" + KeyText(node.stats.key) + ")";
    tip += "\n";
    if (node.routine != NoRoutine)
    {
        tip += "Calls: " + std::to_string(node.stats.calls);
        if (node.stats.openCalls)
            tip += " (" + std::to_string(node.stats.openCalls) + " open at the stop)";
        tip += "\n";
    }
    tip += "Self: " + seconds(node.stats.selfTicks);
    tip += "Total: " + seconds(node.stats.totalTicks);
    if (node.recursion > 1)
        tip += "Recursion depth: " + std::to_string(node.recursion) + "\n";
    tip.pop_back();  // no line end after the last line
    return tip;
}

// ---- The view --------------------------------------------------------------------

ImU32 RoutineColour(uint32_t key)
{
    // The multiplier spreads neighbouring keys over the high bits. Red stays in 205 to 236, green
    // in 90 to 217 and blue in 30 to 93, light enough for the dark labels. Key 1 gives (224, 145,
    // 87). Only 18 bits of the product are used, so two routines can share a colour.
    const uint32_t h = key * 0x9E3779B1u;
    return IM_COL32(205 + (h >> 27), 90 + ((h >> 16) & 0x7F), 30 + ((h >> 8) & 0x3F), 255);
}

namespace
{
const ImU32 CallerBar = IM_COL32(90, 80, 70, 255);
const ImU32 CallerLabelColour = IM_COL32(220, 220, 220, 255);

// Follows a rebuilt tree: the deepest node along the zoom's path of keys.
void FollowTree(FlameGraphView& view, const CallTree& tree)
{
    // Node indices hold only within one build, so the zoom is looked up again by keys when the
    // tree or its build number differs from the one laid out.
    if (view.laidOutTree == &tree && view.laidOutBuild == tree.builds)
        return;
    uint32_t node = 0;
    if (tree.nodes.empty())
        view.zoomPath.clear();
    size_t depth = 0;
    // For a path of keys A, B, C and a new tree that has B under A but no C there, the loop stops
    // at depth 2: the path is cut to A, B and B is zoomed. The cut is lasting, so C is not zoomed
    // again if a later build brings it back.
    for (; depth < view.zoomPath.size(); depth++)
    {
        const uint32_t* children = tree.ChildrenOf(node);
        const uint32_t* end = children + tree.nodes[node].childCount;
        const uint32_t* found = std::find_if(
            children, end, [&](uint32_t c) { return tree.nodes[c].stats.key == view.zoomPath[depth]; });
        if (found == end)
            break;
        node = *found;
    }
    view.zoomPath.resize(depth);
    view.zoom = node;
}
}

void FlameGraphView::ZoomTo(const CallTree& tree, uint32_t node)
{
    // This also catches NoNode, so zooming to a missing parent means the root.
    if (node >= tree.nodes.size())
        node = 0;
    zoom = node;
    zoomPath.clear();
    // The root is left out of the path, which is why FollowTree starts at node 0 and matches the
    // first key among its children.
    for (uint32_t n = node; n != 0 && n != NoNode; n = tree.nodes[n].parent)
        zoomPath.push_back(tree.nodes[n].stats.key);
    std::reverse(zoomPath.begin(), zoomPath.end());
    scrollToBottom = true;
}

void FlameGraphView::BarRect(const FlameBar& bar, ImVec2* min, ImVec2* max) const
{
    // Rows grow upwards while screen y grows downwards. With the canvas ending at y 300 and rows
    // 20 high, row 2 spans 241 to 260, the missing pixel being the gap to the row above.
    const float bottom = canvasMax.y - float(bar.row) * rowHeight;
    *min = ImVec2(canvasMin.x + bar.x0, bottom - rowHeight + 1.0f);
    *max = ImVec2(canvasMin.x + bar.x1, bottom);
}

void DrawFlameGraph(FlameGraphView& view, const CallTree& tree, const FlameGraphText& text, ImVec2 size)
{
    const ImVec2 available = ImGui::GetContentRegionAvail();
    if (size.x <= 0)
        size.x = available.x;
    if (size.y <= 0)
        size.y = available.y;
    ImGui::BeginChild("##flameGraph", size);
    // This must come before the layout below, which overwrites the tree and build number that tell
    // FollowTree of a change.
    FollowTree(view, tree);
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    if (view.laidOutTree != &tree || view.laidOutBuild != tree.builds || view.laidOutZoom != view.zoom ||
        view.laidOutWidth != width)
    {
        LayOutFlameGraph(tree, view.zoom, width, view.layout);
        view.laidOutTree = &tree;
        view.laidOutBuild = tree.builds;
        view.laidOutZoom = view.zoom;
        view.laidOutWidth = width;
    }

    // The bars fill the region's bottom; a graph taller than the region
    // scrolls, shown from the bottom after each zoom.
    view.rowHeight = ImGui::GetTextLineHeight() + 4.0f;
    const float height = std::max(float(view.layout.rows) * view.rowHeight, ImGui::GetContentRegionAvail().y);
    // Taken before the button, which moves the cursor past the canvas.
    view.canvasMin = ImGui::GetCursorScreenPos();
    view.canvasMax = ImVec2(view.canvasMin.x + width, view.canvasMin.y + height);
    const bool clicked = ImGui::InvisibleButton("##bars", ImVec2(width, height));
    const bool hovering = ImGui::IsItemHovered();
    if (view.scrollToBottom)
    {
        // Has to follow the button: the scroll target is where the cursor stands after it, the
        // canvas's bottom.
        ImGui::SetScrollHereY(1.0f);
        view.scrollToBottom = false;
    }

    view.hovered = -1;
    if (hovering)
    {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        const float up = view.canvasMax.y - mouse.y;
        // A point 45 pixels above the bottom with rows 20 high is in row 2. Points below the
        // canvas are excluded first, as a negative value has no defined conversion to unsigned.
        if (up >= 0)
            view.hovered = FlameBarAt(view.layout, mouse.x - view.canvasMin.x, uint32_t(up / view.rowHeight));
    }

    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 clipMin = draw->GetClipRectMin();
    const ImVec2 clipMax = draw->GetClipRectMax();
    draw->AddRectFilled(view.canvasMin, view.canvasMax, CallCanvasColour);
    ImFont* font = ImGui::GetFont();
    const float fontSize = ImGui::GetFontSize();
    const float labelRoom = fontSize * 1.5f;  // about three narrow glyphs
    char buffer[24];
    for (const FlameBar& bar : view.layout.bars)
    {
        ImVec2 min, max;
        view.BarRect(bar, &min, &max);
        if (max.y < clipMin.y || min.y > clipMax.y || max.x < clipMin.x || min.x > clipMax.x)
            continue;
        // A pixel's gap at the right of bars wide enough to spare it.
        const ImVec2 fill(max.x - min.x >= 3.0f ? max.x - 1.0f : max.x, max.y);
        const CallTreeNode& node = tree.nodes[bar.node];
        // The order matters: a merged bar must not take its first node's colour, and the root is
        // dimmed like other callers while something above it is zoomed.
        const ImU32 colour = bar.merged > 1               ? MergedCallColour
                             : bar.caller                 ? CallerBar
                             : node.routine == NoRoutine  ? IM_COL32(150, 120, 90, 255)
                                                          : RoutineColour(node.stats.key);
        draw->AddRectFilled(min, fill, colour);
        if (fill.x - min.x >= labelRoom)
        {
            const char* label = FlameBarLabel(tree, bar, text, buffer, sizeof buffer);
            const ImVec4 clip(min.x + 2.0f, min.y, fill.x - 2.0f, max.y);
            draw->AddText(font, fontSize, ImVec2(min.x + 3.0f, min.y + 1.0f),
                          bar.caller ? CallerLabelColour : CallLabelColour, label, nullptr, 0.0f, &clip);
        }
    }

    // Drawn after all bars, so that no neighbour covers the outline.
    if (view.hovered >= 0)
    {
        const FlameBar& bar = view.layout.bars[size_t(view.hovered)];
        ImVec2 min, max;
        view.BarRect(bar, &min, &max);
        draw->AddRect(min, max, HoveredCallOutline);
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(FlameBarTooltip(tree, bar, text).c_str());
        ImGui::EndTooltip();
    }

    // Clicks come last because the hovered index and the bars belong to the present layout; the
    // new zoom is laid out in the next frame.
    if (clicked)
    {
        if (view.hovered < 0)
        {
            // The root has no parent to zoom out to, and with an empty tree the zoom is 0, so no
            // node is read.
            if (view.zoom != 0)
                view.ZoomTo(tree, tree.nodes[view.zoom].parent);
        }
        else
        {
            const FlameBar& bar = view.layout.bars[size_t(view.hovered)];
            if (bar.merged == 1 && bar.node != view.zoom)
                view.ZoomTo(tree, bar.node);
        }
    }
    ImGui::EndChild();
}
