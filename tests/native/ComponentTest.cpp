// The component registry and the views that ComponentView owns.
#include <gtest/gtest.h>

#include <typeinfo>

#include "components/ComponentView.h"
#include "views/FrameView.h"
#include "views/OptionsView.h"
#include "views/RecordView.h"
#include "views/ScriptView.h"

TEST(ComponentRegistry, ComponentViewBuildsTheViewsInOrderAndTearsThemDown)
{
    ASSERT_TRUE(ComponentRegistry.empty());
    {
        ComponentView view;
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
            EXPECT_EQ(view.entries[i].component.get(), ComponentRegistry[i + 1]);
            EXPECT_EQ(view.entries[i].component->enabled, enabled[i]) << titles[i];
        }
        EXPECT_TRUE(view.enabled);
    }
    EXPECT_TRUE(ComponentRegistry.empty());
}

TEST(ComponentRegistry, DestroyingAComponentRemovesOnlyItKeepingTheOrder)
{
    auto* a = new Component;
    auto* b = new Component;
    auto* c = new Component;
    delete b;
    ASSERT_EQ(ComponentRegistry.count, 2u);
    EXPECT_EQ(ComponentRegistry[0], a);
    EXPECT_EQ(ComponentRegistry[1], c);
    delete a;
    delete c;
    EXPECT_TRUE(ComponentRegistry.empty());
}

TEST(ComponentRegistry, DefaultsNeverVetoAndStartDisabled)
{
    Component component;
    EXPECT_FALSE(component.enabled);
    EXPECT_TRUE(component.ShouldRunThread(nullptr));
}
