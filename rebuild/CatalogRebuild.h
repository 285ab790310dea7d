// The catalog engine of a rebuild pass: the lost-data folder, the scan of the old catalog and
// extents overflow files, the clean-up of the records found, and the new B-tree images
// (".CatalogBTree", ".ExtentBTree" under "/var/folders/"). The write-back of those images is
// CatalogWriteBack (job 7 of the job thread).
//
// Use from the rebuild thread:
//     CatalogRebuild engine(this);      // signals are forwarded to the owner's signals
//     if (!engine.OrphanFolder()) ...   // false: the pass must end (not repairable / failure)
//     engine.CatalogScan();             // scan, clean-up, both images
//     engine.ImagesReady()              // true when both images were built and may be written
//     engine.RestorePlantedSector();    // on Stop, Cancel or failure: undo the pass's early writes
// Without an owner (tests, tools) the volume is given with SetVolume() and the engine's own
// signals can be connected directly.
#pragma once

#include "EngineState.h"
#include "HfsFormat.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class RebuildThread;
class VolumeIO;
namespace catalogengine {
struct ImageBytes;
}
struct DriveInfo;
struct ForkMap;

// Where the volume lies and how its sectors and blocks are sized.
struct VolumeGeometry {
    QString devicePath;       // host path of the whole disk (or the bare volume image)
    QString bsdName;          // the volume's identifier, for diskutil ("disk1s2"); may be empty
    quint64 startSector = 0;  // first sector of the volume on the disk
    quint64 sectorCount = 0;  // sectors of the volume
    quint32 sectorSize = 512; // bytes per sector of the disk
    quint32 blockSize = 4096; // allocation block size of the volume (from its header)
    quint64 endSector() const { return startSector + sectorCount; }
};

// What a rebuild pass leaves for the write-back (process-wide, like vib and the extent lists).
struct RebuildResult {
    bool imagesReady = false;                // both images built and checked
    QString catalogImagePath;                // ".CatalogBTree"
    QString extentsImagePath;                // ".ExtentBTree"
    std::vector<hfs::Extent> catalogFork;    // every extent of the catalog fork (overflow included)
    std::vector<hfs::Extent> extentsFork;    // every extent of the extents overflow fork
    std::vector<hfs::Extent> allocationFork; // every extent of the allocation file
    QString attributesImagePath;             // ".AttributesBTree"; empty: no attributes file
    std::vector<hfs::Extent> attributesFork; // every extent of the attributes file
    quint64 encodingsBitmap = 0;             // the encodings the new catalog's names use
    // Special files' fork data the headers must be given (by file ID), where the primary header
    // on the volume disagrees with what the rebuild found.
    std::map<quint32, hfs::HFSPlusForkData> headerForks;
    QByteArray bitmap;                       // the allocation bitmap of what the new trees use
    quint32 freeBlocks = 0;                  // free blocks by that bitmap
    quint32 nextCatalogID = 0;               // above every CNID of the new catalog
    quint32 fileCount = 0;                   // files and folders of the new catalog (root excluded)
    quint32 folderCount = 0;
    // Plain HFS: allocation block 0 lies allocationStart bytes into the volume; the volume bitmap
    // is no fork but the sectors from bitmapStart on (allocationFork stays empty); the master
    // directory block also counts the root folder's own files and folders.
    bool classic = false;
    quint64 allocationStart = 0;
    quint64 bitmapStart = 0;
    quint32 rootFileCount = 0;
    quint32 rootFolderCount = 0;
    QByteArray volumeName; // the root folder's name (Mac Roman), which the block repeats
    // The planted sector: where it went and what it replaced.
    qint64 plantedSector = -1;
    QByteArray plantedOriginal;
    // Header copies the pass wrote over damaged ones before anything was confirmed: the volume
    // byte of each and the 512 bytes it replaced, on the volume of headerGeometry.
    std::map<quint64, QByteArray> headerOriginals;
    VolumeGeometry headerGeometry;
    QString error; // why the images are not ready, when they are not
};
extern RebuildResult g_rebuildResult;

// CNIDs of the lost-data folder and of the HFS+ private data folder found by the last scan.
extern quint32 LostItem_Id;
extern quint32 dwGlobalHFSID;

// One record of the old catalog as the scan found it: a fixed-size entry of the engine's record
// store (RecordStore.h). Its name (host-order UTF-16 units) and, for a folder or file record, the
// record's data after the key lie in the store at `at`; the scan's entries are kept in scan order.
struct _CatalogAttributeInfo {
    quint64 at = 0;           // where its name, then its data, lie in the store
    quint32 parentID = 0;     // key parent (folder/file) or thread parent (thread)
    quint32 cnid = 0;         // folder/file ID, or the key parent of a thread
    quint32 nodeIndex = 0;    // the node that holds it, in the catalog file
    quint16 recordOffset = 0; // offset of the record in that node
    quint16 nameLength = 0;   // bytes
    quint16 dataLength = 0;   // bytes of record data after the name (none kept for a thread)
    quint8 recordType = 0;    // 1 folder, 2 file, 3 folder thread, 4 file thread
    quint8 isReparented = 0;
    // 3 from a node the map says is in use, 2 from a leaf the tree still links (no map), 1 from a
    // leaf of unknown state or probed out of a damaged node
    quint8 trust = 0;
};

// One extents overflow record found by the scan.
struct _ExtentAttributeInfo {
    quint32 fileID = 0;
    quint32 startBlock = 0;
    quint8 forkType = 0;
    quint64 nodeSector = 0;
    quint32 recordOffset = 0;
    quint8 trust = 0;
    hfs::HFSPlusExtentDescriptor extents[8]{}; // host order
};

class CatalogRebuild : public QObject {
    Q_OBJECT

  public:
    explicit CatalogRebuild(RebuildThread *owner = nullptr, QObject *parent = nullptr);
    ~CatalogRebuild() override;

    // Without an owner: the volume, the temporary folder ("/var/tmp/.KZTTemp/" resolved) and the
    // work folder ("/var/folders/" resolved). With an owner they come from it and the host root.
    void SetVolume(const VolumeGeometry &geometry);
    void SetFolders(const QString &tempFolder, const QString &workFolder);

    // Plants the lost-data folder sector in the old catalog (after saving the header node).
    // False when the pass must end: no catalog extent (NotRepaired(true) was emitted) or a write
    // that failed or was refused.
    bool OrphanFolder();
    // The scan and everything after it: clean-up, the catalog and extents images.
    void CatalogScan();
    // Both images are built and fit their forks (see g_rebuildResult.error otherwise).
    bool ImagesReady() const { return g_rebuildResult.imagesReady; }
    // Puts back the bytes the planted sector replaced and the header sectors the pass restored
    // (RebuildThread::RestoreHeaderCopy) on Stop, Cancel or failure. True when there was nothing
    // to undo or the undo was written.
    static bool RestorePlantedSector();

    void CleanList();

    // ---- the steps, public for the tests ----
    void GetCatalogNodeSize(quint32 startBlock, quint32 blockCount);
    void WriteOrphanFolderIDInHeaderNode();
    void SkipSystemFileAndRemoveFromList();
    void VerifyAndRemoveRecordIfThreadMissing();
    void Check_UpdateOrphanItems();
    void RemoveDupFilenameIfAvail();
    void RebuildCatalogDirectory();
    void CreateCatalogBPlusTree();
    void CreateCatalogRecordThreadFile();
    void InitializeBTree();
    void ExtentScan();
    void RepairExtents();
    void ArrangeExtentsRecords();
    void InitializeExtentTree();
    void WriteBlankExtentHeader();
    static QByteArray GetOrphanFolderName(); // 34 bytes, UTF-16BE "LostData-xxxxxxxx"

    // Figures of the last pass, for tests and the comparison sheet.
    quint32 LostItemId() const;
    int RecordCount() const;
    const VolumeGeometry &Geometry() const { return m_geo; }
    QString LastError() const { return g_rebuildResult.error; }

  signals:
    void NotRepaired(bool);
    void ColorChangeG2();
    void ColorChangeY();
    void ScanCatalogFile();
    void SetValue0(double);
    void SetValue(double);
    void ShowIDLabel();
    void ScanFileID(long long);
    void HideIDLabel();
    void ColorChangeG3();
    void ColorChangeY2();
    void OnMaxCreateCatalogProgressBar();
    void SetValue1(double);

  public:
    struct Impl; // the engine's working state (CatalogEngineImpl.h)

  private:
    Impl *d;
    RebuildThread *m_owner;
    VolumeGeometry m_geo;
    QString m_tempFolder;
    QString m_workFolder;
    bool m_orphanPlanted = false;
    void pullFromOwner();
    void writeAttributesImage();
};

// Job 7: writes the rebuilt trees back over the volume (after a backup), with the counts,
// nextCatalogID, free blocks and allocation bitmap in both headers.
//     CatalogWriteBack wb;  connect its signals;  bool ok = wb.OnReplaceCatalogData(geometry);
// ok is false on any failure (nothing is claimed as written); FailureText() says why. A write
// that fails once writing has begun puts the old files back from the backup.
class CatalogWriteBack : public QObject {
    Q_OBJECT

  public:
    explicit CatalogWriteBack(QObject *parent = nullptr);

    // The whole write-back on the volume; geometry from the job's volume record.
    bool OnReplaceCatalogData(const VolumeGeometry &geometry, const QString &tempFolder = QString());
    bool OnReplaceCatalogData(const DriveInfo *drive, const QString &tempFolder = QString());
    QString FailureText() const { return m_failure; }
    // Puts back what the last write-back replaced, from its backup in the temporary folder (when
    // the system still refuses the replaced volume). True when every part was written back.
    bool RestoreBackup(const VolumeGeometry &geometry, const QString &tempFolder = QString());
    // The backup written before anything was overwritten.
    QString BackupPath() const { return m_backupPath; }

  signals:
    void ColorChangeG5();
    void SetValue2(double);
    void SetValue3(double);

  private:
    struct WriteState;
    bool ReplaceExtentsData();
    bool writeFork(const VolumeIO &io, const ForkMap &fork, const catalogengine::ImageBytes &image, quint32 piece);
    bool rollBack(const VolumeIO &io, const ForkMap &catFork, const ForkMap &extFork, const ForkMap &attrFork,
                  const ForkMap &allocFork);
    WriteState *m_state = nullptr;
    QString m_failure;
    QString m_backupPath;
};

// Geometry of a volume record of the drive list (sector size and positions; block size from vib).
VolumeGeometry GeometryFromDrive(const DriveInfo *drive);
