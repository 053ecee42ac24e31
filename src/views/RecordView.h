// RecordView: recordings of script activity per yield point or per routine
// ("Record View" window). Hidden from load. It is the routine tracer's receiver
// while it records routines.
//
// Its recording model, trace collection and window are built on this class;
// until they are, it records nothing and behaves as the Component defaults.
#pragma once

#include "Memory/ScriptRoutineTracer.h"
#include "components/Component.h"

class RecordView : public Component, public ScriptRoutineTracer
{
public:
    RecordView() = default;

    // Only called while registered with the tracer, which happens only while a
    // routine recording runs.
    void OnRoutineEvent(rage::scrThread* thread, int32_t event, uint32_t value) override;
};
