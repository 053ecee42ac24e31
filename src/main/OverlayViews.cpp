// The overlay's views. See OverlayViews.h.
#include "main/OverlayViews.h"

#include <memory>

#include "components/ComponentView.h"
#include "components/OverlayContext.h"
#include "views/FrameView.h"
#include "views/OptionsView.h"
#include "views/RecordView.h"
#include "views/ScriptView.h"

// The order of these calls is the registry order, which the frame and the main loop follow when
// they call OnDraw and OnTick.
void CreateViews(ComponentView& components, OverlayContext& overlay)
{
    // Matches the four Add calls below, so one allocation covers them; raise it when adding a
    // view.
    components.entries.reserve(4);
    components.Add("Brackwater", std::make_unique<ScriptView>(overlay));
    components.Add("Record View", std::make_unique<RecordView>(overlay));
    components.Add("Options", std::make_unique<OptionsView>(overlay));
    components.Add("Frame View", std::make_unique<FrameView>(overlay));
}
