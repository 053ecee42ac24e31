// Component and ComponentRegistry. See Component.h.
#include "components/Component.h"

constinit GlobalList<Component*> ComponentRegistry;
constinit GlobalList<Component*> ThreadVetoers;
constinit GlobalList<Component*> ThreadObservers;

Component::Component(ComponentFlags flags)
    : enabled(false)
{
    // A failed allocation propagates and leaves the component in none of the
    // lists. Out of a static object's constructor (the library's components)
    // nothing catches it: the C++ runtime ends the game's process
    // (std::terminate), as any exception leaving static initialisation does.
    try
    {
        if (flags & ComponentFlags_ShouldRunThread)
            ThreadVetoers.Append(this);
        if (flags & ComponentFlags_OnThreadUpdated)
            ThreadObservers.Append(this);
        ComponentRegistry.Append(this);
    }
    catch (...)
    {
        ThreadVetoers.RemoveFirst(this);
        ThreadObservers.RemoveFirst(this);
        throw;
    }
}

Component::~Component()
{
    ThreadVetoers.RemoveFirst(this);
    ThreadObservers.RemoveFirst(this);
    ComponentRegistry.RemoveFirst(this);
}

void ReleaseComponentLists()
{
    ThreadVetoers.Release();
    ThreadObservers.Release();
    ComponentRegistry.Release();
}

bool Component::ShouldRunThread(rage::scrThread*) { return true; }
void Component::OnThreadUpdated(rage::scrThread*, int64_t) {}
void Component::OnDraw() {}
void Component::OnTick() {}
void Component::OnRequests(uint32_t) {}
