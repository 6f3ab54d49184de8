/*
 * Presents a chip model to the Linux host as a USB device, using a configfs gadget with one
 * FunctionFS function. start() builds the gadget, mounts the function, writes its descriptors,
 * starts one thread per endpoint and only then binds a controller. Control requests go to the
 * chip; bulk-out bytes go to the line; bytes from the line pass through the chip's framing to
 * bulk-in; the interrupt thread sends modem status. The threads share the chip, the line and the
 * stop flag. stop() takes everything down again and also cleans up after a start that failed
 * halfway.
 */
#include "function_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace chip_model {

namespace {

const char* const kConfigfs = "/sys/kernel/config";
const char* const kUdcClass = "/sys/class/udc";
const char* const kUsbDevices = "/sys/bus/usb/devices";
// Endpoint files in the order of their descriptors.
const int kBulkInNumber = 1;
const int kBulkOutNumber = 2;
// Kept last because it is optional: without it the bulk endpoints still have the numbers 1 and 2.
// The numbers serve both as endpoint addresses and as the names of the files ep1 to ep3.
const int kInterruptInNumber = 3;
const uint8_t kVendorSpecificClass = 0xff;

// Takes the reason from errno, so the caller must not let another call overwrite it first. The
// result is false in every case, which lets callers fail and return in one statement.
bool fail(std::string* error, const std::string& text) {
    *error = text + ": " + std::strerror(errno);
    return false;
}

// The flush matters: the kernel accepts or rejects an attribute when it is written, and without it
// the error would surface only in the destructor, unseen. start() relies on this to find out
// whether a controller could be bound.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return bool(file);
}

// Gives an empty string for a file that is missing as well as for an empty one. host_tty() can
// thus compare the ids of entries that have no id files; they simply do not match.
std::string read_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// A directory that cannot be opened counts as empty. The names are sorted because readdir()
// promises no order, so that controllers and devices are tried in the same order each time.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// configfs gets the value with its prefix, as 0x1a86; sysfs shows ids without it, so comparisons
// with sysfs drop the first two characters.
std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Continues after a partial write. Any error ends it, an interrupted call included.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Copies the structure's memory as it is, which works because the kernel declares the USB
// descriptors packed.
void put(std::vector<uint8_t>& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void put_le32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// One interface with the chip's endpoints at full or high speed.
void put_interface(std::vector<uint8_t>& out, const Identity& identity, bool high_speed) {
    const bool interrupt = identity.interrupt_packet != 0;
    // Zeroed first: the interface number stays 0, and so does the string index, which fits the
    // empty string table from no_strings().
    usb_interface_descriptor interface {};
    interface.bLength = USB_DT_INTERFACE_SIZE;
    interface.bDescriptorType = USB_DT_INTERFACE;
    // Must agree with the number of endpoint descriptors appended below.
    interface.bNumEndpoints = interrupt ? 3 : 2;
    interface.bInterfaceClass = kVendorSpecificClass;
    put(out, &interface, sizeof interface);

    auto endpoint = [&](uint8_t address, uint8_t attributes, uint16_t packet, uint8_t interval) {
        // The plain endpoint structure has two more bytes, for audio, so its sizeof would be 9
        // where bLength says 7.
        usb_endpoint_descriptor_no_audio descriptor{};
        descriptor.bLength = USB_DT_ENDPOINT_SIZE;
        descriptor.bDescriptorType = USB_DT_ENDPOINT;
        descriptor.bEndpointAddress = address;
        descriptor.bmAttributes = attributes;
        descriptor.wMaxPacketSize = packet;  // little-endian on x86-64, as USB wants it
        descriptor.bInterval = interval;
        put(out, &descriptor, sizeof descriptor);
    };
    // USB fixes bulk packets at 512 bytes at high speed, so the chip's own size applies only at
    // full speed.
    const uint16_t bulk = high_speed ? 512 : identity.bulk_packet;
    endpoint(USB_DIR_IN | kBulkInNumber, USB_ENDPOINT_XFER_BULK, bulk, 0);
    endpoint(USB_DIR_OUT | kBulkOutNumber, USB_ENDPOINT_XFER_BULK, bulk, 0);
    // Polled every millisecond: a frame at full speed, 2^(4-1) microframes at high speed.
    if (interrupt)
        endpoint(USB_DIR_IN | kInterruptInNumber, USB_ENDPOINT_XFER_INT, identity.interrupt_packet, high_speed ? 4 : 1);
}

// Full- and high-speed descriptors (dummy_hcd may run at either), and every
// control request passed on, whatever its recipient: the chips' vendor
// requests go to the device, not to the interface.
std::vector<uint8_t> descriptors(const Identity& identity) {
    std::vector<uint8_t> full_speed, high_speed;
    put_interface(full_speed, identity, false);
    put_interface(high_speed, identity, true);
    // Descriptors per speed: the interface and its two or three endpoints.
    const uint32_t count = identity.interrupt_packet != 0 ? 4 : 3;
    std::vector<uint8_t> out;
    put_le32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(out, 0);  // the length, below
    put_le32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    put_le32(out, count);
    put_le32(out, count);
    out.insert(out.end(), full_speed.begin(), full_speed.end());
    out.insert(out.end(), high_speed.begin(), high_speed.end());
    // The length covers the header too. With an interrupt endpoint it is 20 bytes of header and 9
    // + 3 * 7 = 30 for each speed, 80 in all. It goes in right after the 4-byte magic, in the
    // host's byte order, which has to be little-endian here.
    const uint32_t length = uint32_t(out.size());
    std::memcpy(out.data() + 4, &length, 4);
    return out;
}

// FunctionFS expects a strings block after the descriptors even when there are no strings; the
// endpoint files appear only once it has both.
std::vector<uint8_t> no_strings() {
    std::vector<uint8_t> out;
    put_le32(out, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(out, 16);  // this header's length
    put_le32(out, 0);   // strings
    put_le32(out, 0);   // languages
    return out;
}

// Depends on the family alone, so a later run finds the mount that a killed model of the same
// family left behind.
std::string mount_path(const char* family) { return std::string("/dev/usb-ffs-") + family; }

// Wakes a thread out of a blocking read or write; no SA_RESTART, so the call
// returns EINTR.
void on_wake(int) {}

}  // namespace

bool FunctionFsGadget::start(std::string* error) {
    // Installed before any thread starts, because the default action of SIGUSR1 would end the
    // whole process.
    struct sigaction wake {};
    wake.sa_handler = on_wake;
    ::sigaction(SIGUSR1, &wake, nullptr);
    // Either step may fail partway; stop() removes whatever was made up to then.
    if (!build_gadget(error) || !open_function(error)) {
        stop();
        return false;
    }
    // The threads run before the gadget is bound, since the host begins to send requests as soon
    // as it sees the device.
    run(&FunctionFsGadget::serve_control);
    run(&FunctionFsGadget::serve_bulk_out);
    run(&FunctionFsGadget::serve_bulk_in);
    if (interrupt_in_ >= 0) run(&FunctionFsGadget::serve_interrupt_in);

    // The first free controller: dummy_hcd's num=N parameter makes N, for as many models at once.
    const std::vector<std::string> controllers = entries(kUdcClass);
    // A controller that already has a gadget refuses the write, and the next one is tried.
    std::string controller;
    for (const std::string& name : controllers) {
        if (write_file(gadget_dir_ + "/UDC", name)) {
            controller = name;
            break;
        }
    }
    if (controller.empty()) {
        // With no controller in the list no call has failed, so errno needs a value for the
        // message. Otherwise it still holds the error of the last attempt to bind.
        if (controllers.empty()) errno = ENODEV;
        fail(error, controllers.empty() ? std::string("no USB device controller in ") + kUdcClass + " (load dummy_hcd)"
                                        : "cannot bind the gadget to any of the " + std::to_string(controllers.size()) +
                                              " controllers in " + kUdcClass + " (all in use?)");
        stop();
        return false;
    }
    bound_ = true;
    line_.say("bound to " + controller + " as " + hex4(chip_.identity().vendor_id).substr(2) + ":" +
              hex4(chip_.identity().product_id).substr(2));
    return true;
}

// Leaves gadget_dir_ set when a later step fails, which is how stop() knows that there is
// something to remove.
bool FunctionFsGadget::build_gadget(std::string* error) {
    const std::string gadgets = std::string(kConfigfs) + "/usb_gadget";
    struct stat info {};
    // The result of the mount is not looked at; the second stat() decides, and it also fails when
    // configfs is there but has no gadget support.
    if (::stat(gadgets.c_str(), &info) != 0) ::mount("none", kConfigfs, "configfs", 0, nullptr);
    if (::stat(gadgets.c_str(), &info) != 0) return fail(error, "no " + gadgets + " (load libcomposite)");

    const Identity& identity = chip_.identity();
    const std::string name = std::string("chip_model_") + chip_.family();
    gadget_dir_ = gadgets + "/" + name;
    function_dir_ = gadget_dir_ + "/functions/ffs." + chip_.family();
    if (::mkdir(gadget_dir_.c_str(), 0755) != 0) {
        // A model that was killed leaves its gadget unbound (FunctionFS unbinds it as ep0 closes);
        // a running one keeps it bound.
        int cause = errno;
        // An empty UDC attribute means that no controller is bound, which tells an abandoned
        // gadget from one in use.
        const bool left_behind = cause == EEXIST && read_line(gadget_dir_ + "/UDC").empty();
        if (left_behind) {
            ::umount2(mount_path(chip_.family()).c_str(), MNT_DETACH);
            remove_gadget();
            // remove_gadget() cleared the path, so it is set again for the second mkdir().
            gadget_dir_ = gadgets + "/" + name;
            line_.say("removed the unbound gadget a stopped model left in " + gadget_dir_);
            cause = ::mkdir(gadget_dir_.c_str(), 0755) == 0 ? 0 : errno;
        }
        if (cause != 0) {
            const std::string text =
                "cannot make the gadget " + gadget_dir_ +
                (cause == EEXIST ? " (another usb-chip-model " + std::string(chip_.family()) + " is running)" : "");
            gadget_dir_.clear();  // not ours to remove
            // The calls and string building since the failure may have changed errno, and fail()
            // reads it.
            errno = cause;
            return fail(error, text);
        }
    }
    const std::string strings = gadget_dir_ + "/strings/0x409";
    const std::string config = gadget_dir_ + "/configs/c.1";
    // The chain stops at the first failure, with errno still telling why. The order counts: a
    // directory has to exist before its attributes are written, and the function before the link
    // that puts it into the configuration.
    bool ok = write_file(gadget_dir_ + "/idVendor", hex4(identity.vendor_id)) &&
              write_file(gadget_dir_ + "/idProduct", hex4(identity.product_id)) &&
              write_file(gadget_dir_ + "/bcdDevice", hex4(identity.bcd_device)) &&
              write_file(gadget_dir_ + "/bcdUSB", hex4(identity.bcd_usb)) && ::mkdir(strings.c_str(), 0755) == 0 &&
              write_file(strings + "/manufacturer", "comflash chip model") &&
              write_file(strings + "/product", identity.product) &&
              (identity.serial.empty() || write_file(strings + "/serialnumber", identity.serial)) &&
              ::mkdir(config.c_str(), 0755) == 0 && write_file(config + "/MaxPower", "100") &&
              ::mkdir(function_dir_.c_str(), 0755) == 0 &&
              ::symlink(function_dir_.c_str(), (config + "/ffs." + chip_.family()).c_str()) == 0;
    if (!ok) return fail(error, "cannot build the gadget in " + gadget_dir_);
    // The chips are full-speed devices; an older kernel without the setting keeps dummy_hcd's speed.
    write_file(gadget_dir_ + "/max_speed", "full-speed");
    return true;
}

// The order is fixed by FunctionFS: mount, open ep0, write descriptors, write strings, and only
// then open the other endpoints. On failure the open descriptors and the mount are left for
// stop().
bool FunctionFsGadget::open_function(std::string* error) {
    mount_dir_ = mount_path(chip_.family());
    ::mkdir(mount_dir_.c_str(), 0755);
    // The mount source is the instance name and has to match the part after "ffs." in the
    // function's directory.
    if (::mount(chip_.family(), mount_dir_.c_str(), "functionfs", 0, nullptr) != 0) {
        return fail(error, "cannot mount the FunctionFS instance at " + mount_dir_ + " (load usb_f_fs)");
    }
    mounted_ = true;
    ep0_ = ::open((mount_dir_ + "/ep0").c_str(), O_RDWR);
    if (ep0_ < 0) return fail(error, "cannot open " + mount_dir_ + "/ep0");
    const std::vector<uint8_t> descs = descriptors(chip_.identity());
    const std::vector<uint8_t> strings = no_strings();
    if (!write_all(ep0_, descs.data(), descs.size())) return fail(error, "FunctionFS refused the descriptors");
    if (!write_all(ep0_, strings.data(), strings.size())) return fail(error, "FunctionFS refused the strings");
    auto open_endpoint = [&](int number, int flags) {
        return ::open((mount_dir_ + "/ep" + std::to_string(number)).c_str(), flags);
    };
    // Directions are named from the host's side, so the gadget writes to the IN endpoint and reads
    // from the OUT one.
    bulk_in_ = open_endpoint(kBulkInNumber, O_WRONLY);
    bulk_out_ = open_endpoint(kBulkOutNumber, O_RDONLY);
    if (chip_.identity().interrupt_packet != 0) interrupt_in_ = open_endpoint(kInterruptInNumber, O_WRONLY);
    if (bulk_in_ < 0 || bulk_out_ < 0 || (chip_.identity().interrupt_packet != 0 && interrupt_in_ < 0)) {
        return fail(error, "cannot open the endpoints in " + mount_dir_);
    }
    return true;
}

void FunctionFsGadget::run(void (FunctionFsGadget::*serve)()) {
    Worker worker;
    // On the heap, because the Worker is moved into the vector and moves again when the vector
    // grows, while the thread keeps its pointer to the flag.
    worker.finished = std::make_unique<std::atomic<bool>>(false);
    std::atomic<bool>* finished = worker.finished.get();
    worker.thread = std::thread([this, serve, finished] {
        // A new thread inherits its creator's signal mask; if SIGUSR1 were blocked there, stop()
        // could not wake this one.
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
        (this->*serve)();
        // The thread's last act: stop() keeps signalling until it sees the flag.
        finished->store(true);
    });
    workers_.push_back(std::move(worker));
}

// Finds the serial port the host's driver made for this model by searching sysfs. The result is
// empty while the device is not enumerated or no driver has taken it.
std::string FunctionFsGadget::host_tty(std::string* speed) const {
    const Identity& identity = chip_.identity();
    for (const std::string& device : entries(kUsbDevices)) {
        const std::string dir = std::string(kUsbDevices) + "/" + device;
        if (read_line(dir + "/idVendor") != hex4(identity.vendor_id).substr(2) ||
            read_line(dir + "/idProduct") != hex4(identity.product_id).substr(2)) {
            continue;
        }
        char target[512] = {};
        // The link's target names the controller, which keeps a real adapter with the same ids
        // from being taken for the model. readlink() adds no terminator; the zeroed buffer with
        // one byte to spare supplies it.
        if (::readlink(dir.c_str(), target, sizeof target - 1) <= 0 || !std::strstr(target, "dummy_hcd")) continue;
        // The directory of configuration 1, interface 0, the only interface the gadget has.
        for (const std::string& name : entries(dir + "/" + device + ":1.0")) {
            if (name.rfind("ttyUSB", 0) != 0) continue;
            if (speed != nullptr) *speed = read_line(dir + "/speed");
            return name;
        }
    }
    return "";
}

void FunctionFsGadget::serve_control() {
    // One read can return several events. Those other than SETUP, such as enable or disable, need
    // no action here.
    usb_functionfs_event events[4];
    while (!stopping_) {
        const ssize_t n = ::read(ep0_, events, sizeof events);
        if (n < 0) {
            // EINTR is how stop() wakes the thread, so it is not reported. Other errors are
            // followed by a pause, which keeps a lasting one from spinning the loop.
            if (errno != EINTR && !stopping_) {
                line_.say(std::string("control endpoint: ") + std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            continue;
        }
        for (size_t i = 0; i < size_t(n) / sizeof events[0]; ++i) {
            if (events[i].type != FUNCTIONFS_SETUP) continue;
            const usb_ctrlrequest& setup = events[i].u.setup;
            serve_control_request(
                ControlRequest{setup.bRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength});
        }
    }
}

// FunctionFS's protocol: the data stage of a host-to-device request is read
// from ep0 (a read of 0 bytes acknowledges one without data), the answer to a
// device-to-host one written; the other direction stalls.
void FunctionFsGadget::serve_control_request(const ControlRequest& request) {
    char what[80];
    std::snprintf(what, sizeof what, "request %02x type %02x value %04x index %04x length %u", request.request,
                  request.type, request.value, request.index, request.length);
    if (request.device_to_host()) {
        const std::optional<Bytes> answer = chip_.control(request, {}, line_);
        if (!answer) {
            line_.say(std::string("stalled the unknown ") + what);
            uint8_t none;
            (void)::read(ep0_, &none, 0);
            return;
        }
        // The host may ask for less than the chip has: a 1-byte read of a two-byte answer gets the
        // first byte.
        const size_t size = std::min<size_t>(answer->size(), request.length);
        if (::write(ep0_, answer->data(), size) < 0)
            line_.say(std::string("cannot answer ") + what + ": " + std::strerror(errno));
        return;
    }
    Bytes data(request.length);
    if (request.length == 0) {
        // The chip is asked before the acknowledgement, while the request can still be stalled.
        if (!chip_.control(request, data, line_)) {
            line_.say(std::string("stalled the unknown ") + what);
            (void)::write(ep0_, "", 0);
            return;
        }
        uint8_t none;
        if (::read(ep0_, &none, 0) < 0)
            line_.say(std::string("cannot acknowledge ") + what + ": " + std::strerror(errno));
        return;
    }
    const ssize_t n = ::read(ep0_, data.data(), data.size());
    if (n < 0) {
        line_.say(std::string("cannot read the data of ") + what + ": " + std::strerror(errno));
        return;
    }
    // The chip sees the size that really arrived, which some models check: the cp210x one takes a
    // baud rate only from exactly 4 bytes.
    data.resize(size_t(n));
    // The data stage is acknowledged by the read: an unknown request with data cannot be stalled any more.
    if (!chip_.control(request, data, line_)) line_.say(std::string("ignored the unknown ") + what);
}

void FunctionFsGadget::serve_bulk_out() {
    // One full-speed packet a read: a read of more would wait for the next packet after a full one.
    // While the transmit FIFO has no room for a packet the host's are not taken (the chip NAKs them).
    const size_t packet_size = chip_.identity().bulk_packet;
    const size_t fifo = chip_.identity().transmit_fifo;
    std::vector<uint8_t> packet(packet_size);
    while (!stopping_) {
        // On false the loop goes round, so that the stop flag is looked at again.
        if (!line_.wait_for_room(packet_size, fifo)) continue;
        // A result of 0, an empty packet, matches neither branch below and is passed over.
        const ssize_t n = ::read(bulk_out_, packet.data(), packet.size());
        if (n > 0) {
            line_.transmit(size_t(n));
            line_.send_to_device(packet.data(), size_t(n));
        } else if (n < 0 && errno != EINTR) {
            // The host has not configured the device yet, or took it away.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void FunctionFsGadget::serve_bulk_in() {
    std::vector<uint8_t> from_line(4096);
    while (!stopping_) {
        const size_t n = line_.receive_from_device(from_line.data(), from_line.size());
        if (n == 0) continue;
        // Framed once, before sending, so a partial write resumes within the framed bytes. They
        // may outnumber the n received, as when a chip doubles its escape byte.
        const Bytes framed = chip_.frame_for_host(Bytes(from_line.begin(), from_line.begin() + n));
        // Held until the host reads: the bytes wait in the chip, as in its FIFO.
        size_t sent = 0;
        // When the gadget stops, the part not yet sent is dropped.
        while (sent < framed.size() && !stopping_) {
            const ssize_t m = ::write(bulk_in_, framed.data() + sent, framed.size() - sent);
            if (m > 0) {
                sent += size_t(m);
            } else if (m < 0 && errno != EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
}

void FunctionFsGadget::serve_interrupt_in() {
    uint64_t seen = 0;
    while (!stopping_) {
        // Built anew on every pass, so a packet that has to be sent again carries the status of
        // that moment.
        const Bytes packet = chip_.status_packet(line_);
        const ssize_t n = ::write(interrupt_in_, packet.data(), packet.size());
        if (n < 0 && errno != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;  // sent again once the host polls
        }
        // Only EINTR gets here: back to the top, where the stop flag is checked.
        if (n < 0) continue;
        seen = line_.wait_for_change(seen);
    }
}

// Each step is guarded by a flag, a descriptor or a path that is reset afterwards, so it also
// works when start() got only part of the way. The order is unbind, end the threads, close the
// endpoints, unmount, remove the gadget.
void FunctionFsGadget::stop() {
    if (bound_) {
        write_file(gadget_dir_ + "/UDC", "\n");
        bound_ = false;
    }
    // Set before anything wakes the threads, so that each finds it when it looks again.
    stopping_ = true;
    line_.stop();
    for (Worker& worker : workers_) {
        // One signal is not enough: if it arrives just before the thread enters a blocking call,
        // it interrupts nothing. It is therefore repeated every 5 ms until the thread reports its
        // end.
        while (!worker.finished->load()) {
            pthread_kill(worker.thread.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        worker.thread.join();
    }
    workers_.clear();
    for (int* fd : {&bulk_in_, &bulk_out_, &interrupt_in_, &ep0_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    // Comes after the closes, as an open endpoint file would keep the mount busy.
    if (mounted_) ::umount(mount_dir_.c_str());
    mounted_ = false;
    if (!mount_dir_.empty()) ::rmdir(mount_dir_.c_str());
    mount_dir_.clear();
    remove_gadget();
}

// configfs directories go only from the inside out, and the link before the function it points to;
// the attribute files vanish with their directories. Results are ignored, because a gadget built
// only in part lacks some of these.
void FunctionFsGadget::remove_gadget() {
    if (gadget_dir_.empty()) return;
    const std::string config = gadget_dir_ + "/configs/c.1";
    ::unlink((config + "/ffs." + chip_.family()).c_str());
    ::rmdir((config + "/strings/0x409").c_str());
    ::rmdir(config.c_str());
    ::rmdir(function_dir_.c_str());
    ::rmdir((gadget_dir_ + "/strings/0x409").c_str());
    ::rmdir(gadget_dir_.c_str());
    gadget_dir_.clear();
}

}  // namespace chip_model
