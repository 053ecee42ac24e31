// Component and ComponentRegistry. See Component.h.
#include "components/Component.h"

constinit GlobalList<Component*> ComponentRegistry;

Component::Component()
    : enabled(false)
{
    ComponentRegistry.Append(this);
}

Component::~Component()
{
    ComponentRegistry.RemoveFirst(this);
}

bool Component::ShouldRunThread(rage::scrThread*) { return true; }
void Component::OnThreadUpdated(rage::scrThread*, int64_t) {}
void Component::OnDraw() {}
void Component::OnTick() {}
