// The rebuild thread: one directory repair pass of one volume.
//
// A pass lets the system's tools try first (VolumeChecks.cpp), then loads or restores the volume
// header (VolumeHeader.cpp, JournalHeader.cpp), plants the lost-data folder and scans the old
// catalog into new B-tree images (the catalog engine, CatalogRebuild). Everything is reported to
// the windows through queued signals; the write-back is job 7 of the job thread.
#pragma once

#include "EngineState.h"
#include "HfsFormat.h"
#include "ToolRunner.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <cstdint>
#include <functional>

struct DriveInfo;
class CatalogRebuild;

// Journal search state shared with the journal reader (see JournalHeader.cpp).
extern std::atomic<bool> GotVIB;          // a header copy was taken from a journaled block 0
extern std::atomic<bool> bCheckOutLoop;   // a header copy was taken (ends the block list walk)
extern std::atomic<bool> m_bCheckJournalVIB; // the copy came from a journaled block number 2
extern QStringList m_strListTempFilePath; // every path a header copy was appended to
// The volume's fileSystemKind for the current pass: 0 HFS+ or HFSX, 1 HFS.
extern std::atomic<unsigned char> m_bFileSystem;

class RebuildThread : public QThread
{
    Q_OBJECT

public:
    explicit RebuildThread(QObject *parent = nullptr);
    ~RebuildThread() override;

    // Hands a volume (DriveInfo*) and the temporary folder to the thread and starts a pass.
    // A pass that still runs is not disturbed: the call then returns false and the caller
    // must tell the user that the request was refused.
    bool SetDestinationPathSettings(void *drive, QString path);

    // Empty state of the engine (lists, maps, counters).
    void OnInit();
    void CleanList();
    // Copies the volume geometry and device from m_pSelectedDrive; sets SECTSIZE.
    void InitialSettings();

    // ---- volume checks with the system's tools ----
    bool CheckIfVolumeNeedsToBeRebuild();
    bool CheckVolumeMounted();
    bool CheckVolumeOk();
    bool VerifyVolume();
    bool CheckifJournaledVolume();

    // ---- volume header ----
    // Loads and checks the header, restores it from the alternate or the journal, and builds the
    // four fork extent lists. False when the volume can't be read as HFS+ here.
    bool FillAllStructureTypes();
    // Reads the 512-byte header at a byte position of the volume (1024 for the primary) into
    // vib and checks it against the volume; true when it passes.
    bool FillVIBAndVerify(qint64 volumeByte);
    // Reads the HFS master directory block at a disk sector into m_MDB.
    bool FillMDB(qint64 sector);
    void GetInfoFromCatalogFileHeaderNode();
    // data: a 512-byte header in on-disk order, allocated with new[]; released here.
    void UpdateVIB(unsigned char *data);
    // Tests: called on the pass's thread right before the comparison sheet is asked for (empty:
    // nothing), so that a test can hold the pass there.
    static void SetBeforeSheetHook(std::function<void()> hook);

    static void MakeULongTwoByteCharPtr(unsigned char *p);
    static void ConvertDWord(unsigned char *p);

    // ---- volume header from the journal ----
    // primaryByte: the primary header's byte position in the volume (1024).
    bool JournalSearchForVIB(qint64 primaryByte);
    void JournalInfoBlockData(qint64 firstSector);
    void BlockListhdr(unsigned long firstSector);
    void GetAnthrBlhdr(long sector);
    void GetStrToUpdate(unsigned long blhdrSize);
    void ScanBuffer(unsigned long size, unsigned long sector);
    void CreateVIBBackup(qint64 sector, unsigned long length);

    // ---- geometry and raw access for the whole engine ----
    // Allocation block size of the volume (from its header; from the MDB on HFS).
    uint32_t BlockSize() const { return m_dwBlockSize; }
    // First disk sector of an allocation block of the volume.
    qint64 SectorOfBlock(uint32_t block) const;
    // Byte position of the volume's first byte on the disk, and the volume's size in bytes.
    qint64 VolumeByteOffset() const;
    qint64 VolumeByteCount() const;
    // True when [sector, sector + bytes) lies inside the volume's sectors.
    bool InsideVolume(qint64 sector, qint64 bytes) const;
    // Reads length bytes at a disk sector of the volume (refused outside it): bytes read or -1.
    int ReadVolume(qint64 sector, unsigned char *buffer, unsigned int length) const;
    // Writes length bytes at a disk sector of the volume; refused (false) when any byte would
    // fall outside the volume, false too when the write fails.
    bool WriteVolume(qint64 sector, const unsigned char *data, unsigned int length) const;
    // The 512-byte header at a byte position of the volume (1024 for the primary, size - 1024 for
    // the alternate), whatever the sector size: read, and read-modify-write of its sector(s).
    bool ReadHeaderBytes(qint64 volumeByte, unsigned char *header512) const;
    bool WriteHeaderBytes(qint64 volumeByte, const unsigned char *header512) const;
    // A header copy written over a damaged or disbelieved one before anything is confirmed: the
    // bytes it replaces are kept first, so that Stop, Cancel and a failure put them back and the
    // write-back's backup holds them.
    bool RestoreHeaderCopy(qint64 volumeByte, const unsigned char *header512);
    qint64 PrimaryHeaderByte() const { return 1024; }
    qint64 AlternateHeaderByte() const { return VolumeByteCount() - 1024; }

    // The catalog engine of this thread (lost-data folder, scan, trees).
    CatalogRebuild *Catalog() const { return m_pCatalog; }

    // A refused or failed write of the pass: the pass must end as a failure.
    bool WriteFailed() const { return m_bWriteFailed.load(); }

    // ---- data model ----
    QString m_strDestinationPath;         // temporary folder of the pass
    unsigned long long m_llSectorCount = 0;
    unsigned long long m_llStartSector = 0;
    unsigned long long m_llEndSector = 0;
    uint16_t m_wSectorsPerBlock = 8;
    uint32_t m_dwBlockSize = 4096;        // allocation block size in bytes
    hfs::HFSMasterDirectoryBlock m_MDB{};  // host byte order
    uint32_t m_dwMdbBaseSector = 0;        // the volume record's baseSector (HFS positions)

    // Journal search
    unsigned long long m_llJournalEndSector = 0;
    QList<qint64> m_listBlockListSectors;
    bool m_bJournalCopyMissing = false;
    QList<qint64> m_listJournalHeaderBlocks;  // journaled block numbers that held a header copy
    QList<qint64> m_listJournalHeaderSectors; // and the sectors of their data

signals:
    void VolumeAppearsToBeOK();
    void stopButtonClick();
    void VolumeAppearsOK();
    void MainInitialSetting();
    void NotVerifyOk();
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
    void SetValue2(double);
    void ColorChangeG4();
    void ShowDetails();
    void ReplacePageDlg();
    // Declared for the windows; never emitted.
    void OnMaxProgressBar();
    void OnMaxReplaceProgressBar();
    void OnMaxReplaceWriteProgressBar();
    void ScanJournalFile();
    void ColorChangeG();
    void InitialSetting();

protected:
    void run() override;

private:
    void RepairVolume();
    // Emits NotRepaired(true) unless this pass (or, when it may have, the catalog engine) did.
    void ReportNotRepaired(bool engineMayHaveReported);
    // Verifies a 512-byte header in host order against the volume; see VolumeHeader.cpp.
    bool HeaderIsSound(const hfs::HFSPlusVolumeHeader &h) const;
    void BuildExtentLists();
    bool FillAllStructureTypesHfs();
    // The master directory block at the header's place belongs to an HFS wrapper around an HFS
    // Plus volume: by its own or the alternate's embed signature, by the header where either
    // places the embedded volume, or by an embedded extent that every copy gives. Such a volume
    // is never rebuilt as plain HFS.
    bool IsHfsWrapper(const unsigned char *mdb512) const;
    QString VibInfoPath() const;
    // Runs a tool (see VolumeChecks.cpp); output appended to file when not empty.
    kplatform::ToolResult RunTool(const QString &program, const QStringList &args, const QString &outFile,
                                  bool withStderr, const QString &keepLinesContaining = QString());
    QString TempFile(const QString &name) const;

    QMutex m_mutex;
    QWaitCondition m_condition;
    CatalogRebuild *m_pCatalog = nullptr; // owned
    mutable std::atomic<bool> m_bWriteFailed{false};
    bool m_bLayoutRefused = false; // the volume's layout can't be rebuilt safely
    bool m_bNotRepairedSent = false;
};

// The one rebuild thread of the process.
extern RebuildThread m_RebuildThread;
