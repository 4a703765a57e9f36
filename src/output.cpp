// The buffered writer (see output.h).
#include "output.h"

#include "platform/fs.h"

BufWriter::BufWriter(platform::File& file) : file_(file) { buf_.reserve(kBufferSize); }

Error BufWriter::write(std::string_view text) {
    // Each round fills the buffer to exactly kBufferSize before writing. For example, with 4000
    // bytes held and 200 given, 96 are appended and flushed, and 104 stay. After a failed flush
    // the remaining text is dropped.
    while (!err_ && buf_.size() + text.size() > kBufferSize) {
        size_t n = kBufferSize - buf_.size();
        buf_.append(text.substr(0, n));
        text.remove_prefix(n);
        flush();
    }
    if (err_) return err_;
    buf_.append(text);
    return Error();
}

Error BufWriter::flush() {
    if (err_) return err_;
    if (!buf_.empty()) {
        err_ = file_.write(buf_);
        buf_.clear();
    }
    return err_;
}

Error BufWriter::finish() {
    Error e = flush();
    // The file is closed even when the flush failed, and a flush error outranks a close error.
    Error c = file_.close();
    return e ? e : c;
}
