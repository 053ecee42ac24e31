// Component: the base of every view of the overlay, and ComponentRegistry, the
// ordered list of live components through which the core drives them.
//
// The core never knows the views by type. It calls, in registry order:
//   ShouldRunThread  game update thread, before each script thread update;
//                    any false vetoes the update
//   OnThreadUpdated  game update thread, after each update that ran, with its
//                    duration in performance-counter ticks
//   OnDraw           render thread, once per visible overlay frame, only while
//                    `enabled`
//   OnTick           script fiber, once per game tick after Dear ImGui is up,
//                    enabled or not
// A component joins the registry when its base part is built and leaves it when
// its base part is destroyed. The registry changes only on the loader's thread
// (static initialisation and unload), so the three iterating threads take no
// lock.
#pragma once

#include <cstdint>

#include "platform/GlobalList.h"

namespace rage
{
struct scrThread;
}

class Component
{
public:
    Component();
    virtual ~Component();

    virtual bool ShouldRunThread(rage::scrThread* thread);
    virtual void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks);
    virtual void OnDraw();
    virtual void OnTick();

    // While true, OnDraw runs each frame. Written and read on the render thread.
    bool enabled;
};

// Every live component, in order of construction. Owns nothing.
extern GlobalList<Component*> ComponentRegistry;
