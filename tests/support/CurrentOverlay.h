// A fresh overlay context, made current (CurrentOverlay) for as long as the
// object lives: for tests that drive the detours, the overlay frame or the main
// loop, which reach the context through CurrentOverlay. Views are handed
// `context` itself.
#pragma once

#include "components/OverlayContext.h"

struct ScopedOverlayContext
{
    ScopedOverlayContext() : previous(CurrentOverlay) { CurrentOverlay = &context; }
    ~ScopedOverlayContext() { CurrentOverlay = previous; }
    ScopedOverlayContext(const ScopedOverlayContext&) = delete;
    ScopedOverlayContext& operator=(const ScopedOverlayContext&) = delete;

    OverlayContext  context;
    OverlayContext* previous;
};
