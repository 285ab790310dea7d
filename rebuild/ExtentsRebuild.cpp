// The new extents overflow tree: the overflow records the clean-up kept (those that continue a
// fork of a kept file or of a special file, the catalog's own included, and the bad-block
// records), as leaf records in the published key order: file ID, fork type, start block.
//
// Reads: d.keptOverflow. Builds: d.extLeafRecords. Frees: nothing.
#include "ClassicEngine.h"
#include "EngineContext.h"

using hfs::put16;
using hfs::put32;

namespace catalogengine {

void arrangeExtentRecords(Context &d) {
    d.extLeafRecords.clear();
    for (const auto &[key, extents] : d.keptOverflow) {
        if (d.classic) {
            _ExtentAttributeInfo r;
            r.fileID = std::get<0>(key);
            r.forkType = std::get<1>(key);
            r.startBlock = std::get<2>(key);
            for (int e = 0; e < 8; ++e)
                r.extents[e] = {extents[size_t(e)].startBlock, extents[size_t(e)].blockCount};
            d.extLeafRecords.push_back(classicengine::extentRecord(r));
            continue;
        }
        QByteArray rec(76, '\0');
        put16(rec.data(), 10);
        rec[2] = char(std::get<1>(key));
        put32(rec.data() + 4, std::get<0>(key));
        put32(rec.data() + 8, std::get<2>(key));
        for (int e = 0; e < 8; ++e) {
            put32(rec.data() + 12 + 8 * e, extents[size_t(e)].startBlock);
            put32(rec.data() + 16 + 8 * e, extents[size_t(e)].blockCount);
        }
        d.extLeafRecords.push_back(rec);
    }
}

} // namespace catalogengine
