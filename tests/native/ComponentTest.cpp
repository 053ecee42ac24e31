// The component registry, and the views that the library builds and hands to
// ComponentView.
#include <gtest/gtest.h>

#include <typeinfo>

#include "components/ComponentView.h"
#include "components/OverlayContext.h"
#include "main/OverlayViews.h"
#include "views/FrameView.h"
#include "views/OptionsView.h"
#include "views/RecordView.h"
#include "views/ScriptView.h"

// Registry order is construction order: view registers itself first, then CreateViews adds the
// other four. Leaving the inner block destroys view and, through its entries, the views it owns,
// which must empty all three lists.
TEST(ComponentRegistry, TheViewsAreBuiltInOrderAndComponentViewTearsThemDown)
{
    // The lists are globals, so a component left registered by an earlier test would shift every
    // index below.
    ASSERT_TRUE(ComponentRegistry.empty());
    // Declared outside the inner block, so it is destroyed after the views built with it.
    OverlayContext overlay;
    {
        ComponentView view;
        CreateViews(view, overlay);
        ASSERT_EQ(ComponentRegistry.count, 5u);
        EXPECT_EQ(ComponentRegistry[0], &view);
        EXPECT_EQ(typeid(*ComponentRegistry[1]), typeid(ScriptView));
        EXPECT_EQ(typeid(*ComponentRegistry[2]), typeid(RecordView));
        EXPECT_EQ(typeid(*ComponentRegistry[3]), typeid(OptionsView));
        EXPECT_EQ(typeid(*ComponentRegistry[4]), typeid(FrameView));

        ASSERT_EQ(view.entries.size(), 4u);
        const char* titles[] = {"Brackwater", "Record View", "Options", "Frame View"};
        bool enabled[] = {true, false, false, false};
        for (int i = 0; i < 4; i++)
        {
            EXPECT_STREQ(view.entries[i].title, titles[i]);
            // Slot 0 of the registry is view itself, so entry i stands at i + 1.
            EXPECT_EQ(view.entries[i].component.get(), ComponentRegistry[i + 1]);
            EXPECT_EQ(view.entries[i].component->enabled, enabled[i]) << titles[i];
        }
        EXPECT_TRUE(view.enabled);

        // The thread update detour reaches the views that veto or time updates.
        ASSERT_EQ(ThreadVetoers.count, 2u);
        // typeid of a dereferenced polymorphic pointer gives the built type, not the pointer's
        // declared one.
        EXPECT_EQ(typeid(*ThreadVetoers[0]), typeid(ScriptView));
        EXPECT_EQ(typeid(*ThreadVetoers[1]), typeid(RecordView));
        // One more than the vetoers: FrameView is told of updates but has no say in them.
        ASSERT_EQ(ThreadObservers.count, 3u);
        EXPECT_EQ(typeid(*ThreadObservers[0]), typeid(ScriptView));
        EXPECT_EQ(typeid(*ThreadObservers[1]), typeid(RecordView));
        EXPECT_EQ(typeid(*ThreadObservers[2]), typeid(FrameView));
    }
    EXPECT_TRUE(ComponentRegistry.empty());
    EXPECT_TRUE(ThreadVetoers.empty());
    EXPECT_TRUE(ThreadObservers.empty());
}

TEST(ComponentRegistry, DestroyingAComponentRemovesOnlyItKeepingTheOrder)
{
    auto* a = new Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated);
    auto* b = new Component(ComponentFlags_ShouldRunThread | ComponentFlags_OnThreadUpdated);
    auto* c = new Component(ComponentFlags_OnThreadUpdated);
    auto* d = new Component;
    // Taken from the middle on purpose: filling the gap with the last component would leave a, d,
    // c and fail the checks below.
    delete b;
    ASSERT_EQ(ComponentRegistry.count, 3u);
    EXPECT_EQ(ComponentRegistry[0], a);
    EXPECT_EQ(ComponentRegistry[1], c);
    EXPECT_EQ(ComponentRegistry[2], d);
    // Each list holds just the components built with its flag, in order.
    ASSERT_EQ(ThreadVetoers.count, 1u);
    EXPECT_EQ(ThreadVetoers[0], a);
    ASSERT_EQ(ThreadObservers.count, 2u);
    EXPECT_EQ(ThreadObservers[0], a);
    EXPECT_EQ(ThreadObservers[1], c);
    delete a;
    delete c;
    delete d;
    EXPECT_TRUE(ComponentRegistry.empty());
    EXPECT_TRUE(ThreadVetoers.empty());
    EXPECT_TRUE(ThreadObservers.empty());
}

TEST(ComponentRegistry, DefaultsNeverVetoAndStartDisabled)
{
    Component component;
    EXPECT_FALSE(component.enabled);
    // True means the thread may run, so a component that doesn't override this holds nothing up.
    EXPECT_TRUE(component.ShouldRunThread(nullptr));
}
