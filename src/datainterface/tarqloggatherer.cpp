/*
 * Holds the process's one gatherer in a function-local static; callers get shared copies, so a
 * replaced one outlives their use.
 */
#include "tarqloggatherer.h"

namespace
{

std::shared_ptr<CTARQLogGatherer>& current()
{
    static std::shared_ptr<CTARQLogGatherer> gatherer;
    return gatherer;
}

} // namespace

CTARQLogGatherer::~CTARQLogGatherer() = default;

void CTARQLogGatherer::install(std::shared_ptr<CTARQLogGatherer> gatherer)
{
    current() = std::move(gatherer);
}

std::shared_ptr<CTARQLogGatherer> CTARQLogGatherer::installed()
{
    return current();
}
