// passes/batch_reader.h
// The reader of a pass on several threads: lent to the pool's threads, so
// that the next batch is read while the one before is coded and the one
// before that written, with its reports reaching the run in the order of the
// one-thread pass.
#pragma once

#include "packedfile/packed_file.h"

namespace qzf {

// A plain reader lent for the life of the object (packed_file.h): one thread
// at a time may read through file(). A read's reports are held until
// deliver, which the pass calls once the writes that come before that read
// in the one-thread pass (those of the batches before its own) are done, and
// before any write that comes after it. Whatever is still held reaches the
// run when the object goes, and the reader is given back.
class BatchReader {
  public:
    explicit BatchReader(PackedFile& f) : file_(f), run_(*f.run)
    {
        lendReader(f, own_);
    }
    ~BatchReader()
    {
        hold();
        deliver();
        returnReader(file_, run_);
    }
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    PackedFile& file()
    {
        return file_;
    }

    // Holds what the reads since the last hold reported (after what is held
    // already, as a later report comes after an earlier one).
    void hold()
    {
        const ReaderReports r = takeReports(own_);
        if (r.status != platform::STATUS_OK)
            held_.status = r.status;
        if (r.error != ERR_NONE)
            held_.error = r.error;
    }

    // Hands what is held to the run.
    void deliver()
    {
        deliverReports(run_, held_);
        held_ = ReaderReports{};
    }

    // Drops what is held and what the reads reported since: reads that the
    // one-thread pass, ended by a failure before them, never makes.
    void forget()
    {
        takeReports(own_);
        held_ = ReaderReports{};
    }

  private:
    PackedFile& file_;
    RunContext& run_;
    RunContext own_;
    ReaderReports held_;
};

// What the read of one batch left: its bytes, whether more follow, and the
// reader's byte count through it.
struct BatchRead {
    std::size_t n = 0;
    bool more = false;
    int64_t through = 0;
};

}  // namespace qzf
