#include "views/ScriptView.h"

ScriptView::ScriptView()
{
    enabled = true;
}
