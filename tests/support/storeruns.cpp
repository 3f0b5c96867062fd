/*
 * Replays run records into a store in the order given and stops at the first write that fails,
 * leaving the reason to the store in *error.
 */
#include "tests/support/storeruns.h"

#include "engine/teststatus.h"

bool storeRuns(records::SqliteStore *store, const QVector<records::RunRecord> &oldestFirst, QString *error)
{
    // Copied because beginRun() takes a pointer to a run it may change, while the caller's vector
    // is const.
    for (records::RunRecord run : oldestFirst) {
        if (!store->beginRun(&run, error))
            return false;
        if (run.verdict != records::Verdict::Incomplete) {
            if (!store->endRun(run, run.steps, run.lines, error))
                return false;
            continue;
        }
        for (const records::StepRecord &step : run.steps) {
            // A step still marked as running is the one the run stopped in, so it is left out.
            if (step.status != STATUS_RUNNING && !store->addStep(run.id, step, {}, error))
                return false;
        }
    }
    return true;
}
