#ifndef ENGINEFUZZ_H
#define ENGINEFUZZ_H

// The settings facade an engine adapter is built with in the fuzz targets:
// no controller and no local records behind it, so that nothing is written.

#include "jsonInterface.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

inline CWYNMetadataInterface& fuzzFacade()
{
    static CZRVAdapter adapter;
    static CZRVInterface dataInterface(adapter, false);
    static CJSONInterface store(false, true, adapter);
    static CWYNMetadataInterface facade(dataInterface, store, false);
    return facade;
}

#endif // ENGINEFUZZ_H
