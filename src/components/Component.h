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
//   OnRequests       render thread, in a presented frame after another thread
//                    raised OverlayRequest bits (OverlayContext.h), before
//                    that frame's OnDraw; overlay visible or not, enabled or
//                    not, with the bits taken
// A component joins the registry when its base part is built and leaves it when
// its base part is destroyed. The registry changes only on the loader's thread
// (static initialisation and unload), so the three iterating threads take no
// lock.
//
// The thread update detour runs for every script thread in every tick, so it
// does not walk the whole registry: a component that overrides ShouldRunThread
// or OnThreadUpdated says so with ComponentFlags when its base part is built,
// and joins ThreadVetoers or ThreadObservers (registry order, like the
// registry itself). The components left out would answer with the defaults
// (true; nothing), so the detour's result is the same as asking every one.
#pragma once

#include <cstdint>

#include "platform/GlobalList.h"

namespace rage
{
struct scrThread;
}

// Which of the thread-update operations a component overrides. A component
// that overrides one without its flag is never called for it.
typedef int ComponentFlags;
enum ComponentFlags_
{
    ComponentFlags_None = 0,
    ComponentFlags_ShouldRunThread = 1 << 0,
    ComponentFlags_OnThreadUpdated = 1 << 1,
};

class Component
{
public:
    explicit Component(ComponentFlags flags = ComponentFlags_None);
    virtual ~Component();

    virtual bool ShouldRunThread(rage::scrThread* thread);                     // ComponentFlags_ShouldRunThread
    virtual void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks);  // ComponentFlags_OnThreadUpdated
    virtual void OnDraw();
    virtual void OnTick();
    virtual void OnRequests(uint32_t requests);  // OverlayRequest bits

    // While true, OnDraw runs each frame. Written and read on the render thread.
    bool enabled;
};

// Every live component, in order of construction. Owns nothing.
extern GlobalList<Component*> ComponentRegistry;
// The live components built with ComponentFlags_ShouldRunThread, and those
// built with ComponentFlags_OnThreadUpdated, in order of construction. They
// change with the registry and are read as it is. Own nothing.
extern GlobalList<Component*> ThreadVetoers;
extern GlobalList<Component*> ThreadObservers;

// Releases the storage of the registry and of the two lists above. Unload,
// after the last component is gone.
void ReleaseComponentLists();
