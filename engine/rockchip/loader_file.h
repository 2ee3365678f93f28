// The write of a boot-loader file that a finishing step puts onto a device
// outside the layout: the u-boot of a ROCKNIX set, the idbloader of a UFS
// boot unit.
#pragma once

#include "engine/writers/fs_write.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <functional>

struct loader_write {
    const char *dev_path; // the device as this process opens it
    QString node;         // the device as messages name it
    QString name;         // the loader file as messages name it
    // The loader as it was opened and checked: by the time it is written
    // its path may lead to another file. Read from its start, never closed
    // here.
    FILE *file;
    int64_t size;
    int64_t offset; // where on the device the file goes
    writer_fn writer;
    // Partition name of the closing report.
    QString done_part;
    // The bytes the writer may use from offset for a file of size bytes on a
    // device of device_bytes; or -1 with the message in *error.
    std::function<int64_t(int64_t size, int64_t device_bytes, QString *error)> fit;
};

// Sizes the device, logs the copy and reports 0 % (through the stream's
// progress hook, as the writer reports), opens the device, writes the file
// within what fit() allows and reports 100 % once the device was released
// (flushed and closed) without a failure. 0 on success; -ECANCELED when a
// cancel stopped the writer; -1 with the message for the user in *error (a
// failed release too), the device released.
int write_loader_file(const loader_write &w, QString *error);
