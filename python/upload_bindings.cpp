// Firmware images and their upload for Python: tessel.read_image and
// tessel.FirmwareImage (the upload library's image reader), and
// tessel.Uploader (its engine). Reading a file and uploading run without the
// interpreter lock; the engine works on a copy of the image.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "tessel/firmwareImage.h"
#include "tessel/uploader.h"

namespace py = pybind11;

namespace tessel_python {

namespace {

// The Python path was already converted to a FileSystemPath when this runs, so the body touches
// only C++ objects and can do the whole read without the interpreter lock. The image comes back by
// value and becomes a new Python object.
orv::FirmwareImage readImage(const FileSystemPath& path, bool force) {
    orv::FirmwareImage image;
    std::string error;
    bool read;
    {
        // The inner braces matter: the end of this guard takes the interpreter lock back and hands
        // over the library's lines, so the throw and the return below happen with the lock held.
        // The result is kept in variables declared outside for that reason.
        ReleasedCall unlocked;
        read = orv::readFirmwareImage(path.bytes, force, image, error);
    }
    if (!read) throw ImageError(error);
    return image;
}

// The upload engine on a copy of the image, so that Python may drop or
// change its own object meanwhile; the Tessel is looked up at each perform,
// so a closed one raises instead of being used.
class UploaderHandle {
public:
    // Runs with the interpreter lock held, as get() demands; get() raises ValueError on a closed
    // handle, so no Uploader can be made for one. The engine is given image_, not the parameter,
    // which is already moved from by then.
    UploaderHandle(TesselHandle& tessel, std::vector<unsigned char> image)
        : tessel_(tessel), image_(std::move(image)), uploader_(&tessel.get(), image_.data(), image_.size()) {}

    // The engine's pointer is only used within the AdapterCall, which keeps
    // close() on another thread out until the upload ended.
    bool perform(int driveId, bool fromBootloader) {
        // May raise ValueError when the adapter was closed since construction; the engine's
        // pointer has not been touched at that point. Since the guard admits one call per adapter,
        // two threads calling perform on one Uploader run one after the other.
        AdapterCall call(tessel_);
        // Set afresh on each call, because the previous perform left the pointer null and the one
        // taken in the constructor was read without a guard.
        uploader_.adapter = &call.tessel();
        const bool written = uploader_.perform(driveId, fromBootloader);
        // Cleared while the guard is still held, so that between uploads the engine keeps no
        // pointer to an adapter which close() may meanwhile destroy.
        uploader_.adapter = nullptr;
        return written;
    }
    // The properties below read through this without an AdapterCall, so they neither wait for a
    // running upload nor raise when the adapter is closed.
    const orv::Uploader& engine() const { return uploader_; }

private:
    // Not owned: the keep_alive<1, 2> on the constructor's binding keeps the Python Tessel object
    // alive as long as its Uploader, and without it this reference could dangle.
    TesselHandle& tessel_;
    // Must stay declared before uploader_, since members are built in declaration order and the
    // engine takes this vector's address and length. Resizing or replacing it later would leave
    // the engine with a stale pointer.
    std::vector<unsigned char> image_;
    orv::Uploader uploader_;
};

}  // namespace

void bindUpload(py::module_& m) {
    // No constructor is bound, so Python gets these objects from read_image, and the properties
    // are read-only. Registering the class before read_image also lets pybind11 show its Python
    // name in that function's signature.
    py::class_<orv::FirmwareImage>(m, "FirmwareImage",
                                   "An application image read from a file and checked, from its start address on.")
        .def_property_readonly(
            "format", [](const orv::FirmwareImage& i) { return orv::imageFormatName(i.format); },
            "The file's format as a text (raw binary, Intel HEX or ELF).")
        .def_property_readonly(
            "start_address", [](const orv::FirmwareImage& i) { return i.startAddress; },
            "The address of the image's first byte.")
        .def_property_readonly(
            "data",
            [](const orv::FirmwareImage& i) {
                // py::bytes copies, so the result outlives the image, and each access to data
                // makes a new object; a caller that loops over the bytes should keep it in a
                // variable.
                return py::bytes(reinterpret_cast<const char*>(i.bytes.data()), i.bytes.size());
            },
            "The image's bytes.")
        .def_property_readonly(
            "size", [](const orv::FirmwareImage& i) { return i.bytes.size(); }, "The image's length in bytes.")
        .def_property_readonly(
            "page_crcs", [](const orv::FirmwareImage& i) { return orv::pageCrcs(i.bytes.data(), i.bytes.size()); },
            "The CRC of each 2048-byte page, as the upload sends them (list of int).")
        .def_property_readonly(
            "warning", [](const orv::FirmwareImage& i) { return textOf(i.warning); },
            "What force let through, or an empty text.")
        .def("__repr__", [](const orv::FirmwareImage& i) {
            return std::string("<tessel.FirmwareImage ") + orv::imageFormatName(i.format) + ", " +
                   std::to_string(i.bytes.size()) + " bytes>";
        });
    // These become plain Python integers at import; assigning to them from Python does not change
    // the library's constants.
    m.attr("APPLICATION_START_ADDRESS") = orv::APPLICATION_START_ADDRESS;
    m.attr("PAGE_SIZE") = orv::wire::PAGE_SIZE;
    m.attr("MAX_IMAGE_SIZE") = orv::MAX_IMAGE_SIZE;
    m.def("read_image", &readImage, py::arg("path"), py::arg("force") = false,
          "Reads and checks a raw binary, Intel HEX or ELF file (told by its content). Raises tessel.ImageError "
          "(a ValueError) naming the file, the problem and where; force lets a vector table that is not an "
          "application's through, with image.warning set. Only a regular file is read, no larger than an image "
          "file can be, and only when it stood still while it was read; a raw binary changed within the last "
          "second is watched until it has stood still for one (blocks that long, without the interpreter "
          "lock). path: str, bytes or os.PathLike.");

    py::class_<UploaderHandle>(m, "Uploader", py::metaclass(mirroredMetaclass()),
                               "The upload engine, writing an image into one drive through its bootloader. Its "
                               "progress and messages go where the library's lines go.")
        .def(py::init([](TesselHandle& tessel, const py::object& image) {
                 // imageBytes runs before the constructor, so an unusable image raises first, even
                 // when the adapter is closed as well.
                 return std::make_unique<UploaderHandle>(tessel, imageBytes(image));
             }),
             py::arg("tessel"), py::arg("image"), py::keep_alive<1, 2>(),
             "Uploader(tessel, image): an engine for this adapter; image is a tessel.FirmwareImage or the "
             "application's bytes (copied). Sends nothing.")
        .def("perform", &UploaderHandle::perform, py::arg("id"), py::arg("fromBootloader"),
             "perform(id, fromBootloader): sends the bootloader enter command (unless "
             "fromBootloader), switches the adapter to 1 Mbit/s, then through pass-through frames the init, "
             "each page (32 chunks of 64 bytes and its CRC) and boot commands. True when every page was taken. "
             "Blocks for the whole upload (seconds), without the interpreter lock.")
        .def_property_readonly(
            "image_size", [](const UploaderHandle& u) { return u.engine().imageSize; }, docOf("Uploader", "image_size"))
        .def_property_readonly(
            "page_count", [](const UploaderHandle& u) { return u.engine().pageCount; }, docOf("Uploader", "page_count"))
        .def_property_readonly(
            "current_page", [](const UploaderHandle& u) { return u.engine().currentPage; },
            docOf("Uploader", "current_page"))
        .def_property_readonly(
            "failed_step",
            [](const UploaderHandle& u) -> std::optional<orv::FlashStep> {
                // The engine's "no failure" value becomes Python's None, so a script can test for
                // a failure without knowing the enum.
                if (u.engine().failedStep() == orv::FlashStep::None) return std::nullopt;
                return u.engine().failedStep();
            },
            docOf("Uploader", "failed_step"))
        .def_property_readonly(
            "failed_page",
            [](const UploaderHandle& u) -> std::optional<int> {
                // A negative page means that no page failed. Page 0 is a real result, so Python
                // code must compare with None rather than test for truth.
                if (u.engine().failedPage() < 0) return std::nullopt;
                return u.engine().failedPage();
            },
            docOf("Uploader", "failed_page"));
}

// A FirmwareImage is recognised first and gives a copy of its bytes alone; its start address and
// warning are not passed on.
std::vector<unsigned char> imageBytes(const py::object& image) {
    if (py::isinstance<orv::FirmwareImage>(image)) return image.cast<const orv::FirmwareImage&>().bytes;
    const std::string bytes = py::bytes(image);  // bytes, bytearray or memoryview
    // The string carries its length, so zero bytes inside an image are kept.
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace tessel_python
