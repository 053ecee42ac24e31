// ComponentView: the component that owns the other views and draws the
// "Components" window, one button per view that switches it on and off.
//
// The library holds one static ComponentView (main/Main.cpp). Building it creates
// the views in registry order: ScriptView ("Brackwater"), RecordView
// ("Record View"), OptionsView ("Options"), FrameView ("Frame View"); destroying it deletes them front to
// back and then leaves the registry itself.
#pragma once

#include <memory>
#include <vector>

#include "components/Component.h"

struct ComponentEntry
{
    const char*                title;      // static, NUL-terminated
    std::unique_ptr<Component> component;  // owning
};

class ComponentView : public Component
{
public:
    ComponentView();
    ~ComponentView() override;

    void OnDraw() override;

    std::vector<ComponentEntry> entries;
};
