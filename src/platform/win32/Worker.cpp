// A worker on Windows: a work object of the process's thread pool (see
// platform/Worker.h for why not a thread of our own).
#include "platform/Worker.h"

#include <windows.h>

static VOID CALLBACK RunPoolWork(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK)
{
    RunWorker(*static_cast<Worker*>(context));
}

namespace WorkerSystem
{
void* Make(Worker& worker) { return CreateThreadpoolWork(RunPoolWork, &worker, nullptr); }

void Submit(void* system) { SubmitThreadpoolWork(static_cast<PTP_WORK>(system)); }

// The pool cancels a callback that no thread has begun; a callback under way
// is waited for until it has returned into the pool.
void Release(void* system)
{
    WaitForThreadpoolWorkCallbacks(static_cast<PTP_WORK>(system), TRUE);
    CloseThreadpoolWork(static_cast<PTP_WORK>(system));
}
}
