// ComponentView: the "Components" window, one button per view that switches it
// on and off, and the owner of the views that the library hands it.
//
// The library holds one static ComponentView (main/win32/Main.cpp); main/
// builds the views and adds them in registry order (CreateViews). Destroying
// it deletes them front to back and then leaves the registry itself.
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

    // Takes the component over and gives it a button under `title`, after the
    // buttons already there. Loader's thread (static initialisation).
    void Add(const char* title, std::unique_ptr<Component> component);

    void OnDraw() override;

    std::vector<ComponentEntry> entries;
};
