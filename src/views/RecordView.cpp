#include "views/RecordView.h"

void RecordView::OnRoutineEvent(rage::scrThread*, int32_t, uint32_t) {}
