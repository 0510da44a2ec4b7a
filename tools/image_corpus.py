#!/usr/bin/python3
"""Writes a corpus of valid pictures for the image reader's tests, each by the library or tool that
writes its format: PIL, ImageMagick's convert, libtiff's tools (tiffcp, tiffset, raw2tiff,
tiff2rgba) and OpenEXR's tools (exrmaketiled, exrmultipart, exrstdattr, exrmakepreview,
exrmultiview). Every format OpenCV reads, in its bit depths and layouts: strips and tiles, several
parts or directories, comments and extra chunks or boxes.

    image_corpus.py OUT_DIR [--exr FILE ...]

OpenEXR's tools derive their files from the given OpenEXR files (the tests write them with
OpenCV); ImageMagick, libtiff's tools and PIL start from pictures made here. A tool that fails
ends the script with its message: a missing package must be seen, not skipped.
"""

import io
import os
import subprocess
import sys

import numpy as np
from PIL import Image, PngImagePlugin

W, H = 64, 48


def ramp(channels, dtype=np.uint8, scale=1.0):
    """Every pixel and channel different: (4x + c, 5y + c, x + y + c, ...)."""
    y, x = np.mgrid[0:H, 0:W]
    planes = [4 * x, 5 * y, x + y, 255 - 2 * x][:channels]
    a = np.stack([p + c for c, p in enumerate(planes)], axis=-1).astype(np.float64) * scale
    if dtype == np.uint8:
        a = np.clip(a, 0, 255)
    return a.astype(dtype)


def run(*args):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.exit(f"image_corpus: {' '.join(args)} failed: {result.stdout.decode(errors='replace')}")


def convert(*args):
    run("/usr/bin/convert", *args)


def pil_files(out):
    rgb = Image.fromarray(ramp(3))
    rgba = Image.fromarray(ramp(4))
    grey = rgb.convert("L")
    grey16 = Image.fromarray((ramp(1)[:, :, 0].astype(np.uint16) * 251).astype(np.uint16), "I;16")
    bilevel = grey.point(lambda v: 255 if v > 100 else 0).convert("1")
    palette = rgb.convert("P", palette=Image.ADAPTIVE, colors=16)
    floats = Image.fromarray(ramp(1, np.float32, 1 / 64)[:, :, 0], "F")

    def p(name):
        return os.path.join(out, "pil-" + name)

    # PNG: each mode, and text chunks of the three kinds.
    text = PngImagePlugin.PngInfo()
    text.add_text("Comment", "a comment in tEXt")
    text.add_text("Description", "compressed " * 40, zip=True)
    text.add_itxt("Title", "in iTXt, \u00e4\u00f6\u00fc", lang="de", tkey="Titel")
    for name, image, kw in [
        ("rgb.png", rgb, {}),
        ("rgba.png", rgba, {}),
        ("grey.png", grey, {}),
        ("grey-alpha.png", rgba.convert("LA"), {}),
        ("grey16.png", grey16, {}),
        ("bilevel.png", bilevel, {}),
        ("palette.png", palette, {}),
        ("palette4.png", palette, {"bits": 4}),
        ("palette-transparency.png", palette, {"transparency": 3}),
        ("text.png", rgb, {"pnginfo": text, "dpi": (300, 300)}),
    ]:
        image.save(p(name), **kw)

    # JPEG: grey, colour in each subsampling, progressive, CMYK, a comment, an orientation tag.
    exif = Image.Exif()
    exif[0x0112] = 6  # orientation: turned 90 degrees clockwise
    for name, image, kw in [
        ("grey.jpg", grey, {}),
        ("444.jpg", rgb, {"subsampling": 0, "quality": 95}),
        ("422.jpg", rgb, {"subsampling": 1}),
        ("420.jpg", rgb, {"subsampling": 2}),
        ("progressive.jpg", rgb, {"progressive": True, "optimize": True}),
        ("cmyk.jpg", rgb.convert("CMYK"), {}),
        ("comment.jpg", rgb, {"comment": b"a comment"}),
        ("orientation.jpg", rgb, {"exif": exif.tobytes()}),
    ]:
        image.save(p(name), **kw)

    for name, image in [("bilevel.bmp", bilevel), ("grey.bmp", grey), ("palette.bmp", palette),
                        ("rgb.bmp", rgb)]:
        image.save(p(name))

    # PNM: PIL writes the binary kinds (P4, P5 in 8 and 16 bits, P6).
    for name, image in [("bilevel.pbm", bilevel), ("grey.pgm", grey), ("grey16.pgm", grey16.convert("I")),
                        ("rgb.ppm", rgb)]:
        image.save(p(name))

    # TIFF through libtiff, in its compressions.
    for name, image, compression in [
        ("rgb-none.tif", rgb, None),
        ("rgb-lzw.tif", rgb, "tiff_lzw"),
        ("rgb-deflate.tif", rgb, "tiff_adobe_deflate"),
        ("rgb-packbits.tif", rgb, "packbits"),
        ("rgb-jpeg.tif", rgb, "jpeg"),
        ("rgba-lzw.tif", rgba, "tiff_lzw"),
        ("grey16.tif", grey16, None),
        ("float.tif", floats, None),
        ("bilevel-g4.tif", bilevel, "group4"),
        ("palette.tif", palette, None),
    ]:
        image.save(p(name), compression=compression)

    # WebP: lossy, lossless, with alpha, and with metadata chunks (ICC and EXIF, in VP8X).
    rgb.save(p("lossy.webp"), quality=80)
    rgb.save(p("lossless.webp"), lossless=True)
    rgba.save(p("alpha.webp"), quality=80)
    rgba.save(p("alpha-lossless.webp"), lossless=True)
    rgb.save(p("metadata.webp"), quality=90, exif=exif.tobytes(), icc_profile=b"\0" * 128)

    # JPEG 2000: codestreams and JP2 files, tiles, precincts, progressions, 16 bits.
    big = Image.fromarray(np.tile(ramp(3), (10, 10, 1)))  # 640 x 480
    for name, image, kw in [
        ("rgb.jp2", rgb, {}),
        ("rgb.j2k", rgb, {"no_jp2": True}),
        ("rgba.jp2", rgba, {}),
        ("grey16.jp2", grey16, {}),
        ("irreversible.jp2", rgb, {"irreversible": True, "quality_mode": "rates",
                                   "quality_layers": [20, 10]}),
        ("precincts.j2k", rgb, {"no_jp2": True, "precincts": [(16, 16), (16, 16)],
                                "progression": "RPCL"}),
        ("tiles16.jp2", rgb, {"tile_size": (16, 16), "num_resolutions": 3}),
        ("tiles8-640x480.jp2", big, {"tile_size": (8, 8), "num_resolutions": 2}),
    ]:
        image.save(p(name), **kw)

    # Extra boxes in a JP2 file (XML and UUID, before the codestream) and a comment in a
    # codestream (a COM segment after SIZ): readers pass over both.
    jp2 = open(p("rgb.jp2"), "rb").read()
    at = jp2.index(b"jp2c") - 4
    xml = b"<note>a picture</note>"
    boxes = (len(xml) + 8).to_bytes(4, "big") + b"xml " + xml
    boxes += (8 + 16 + 4).to_bytes(4, "big") + b"uuid" + bytes(range(16)) + b"data"
    open(p("boxes.jp2"), "wb").write(jp2[:at] + boxes + jp2[at:])
    j2k = open(p("rgb.j2k"), "rb").read()
    siz_end = 4 + int.from_bytes(j2k[4:6], "big")
    text = b"a comment"
    com = b"\xff\x64" + (len(text) + 4).to_bytes(2, "big") + b"\x00\x01" + text
    open(p("comment.j2k"), "wb").write(j2k[:siz_end] + com + j2k[siz_end:])

    # Formats OpenCV does not read: refused alike.
    rgb.save(p("rgb.gif"))
    rgb.save(p("rgb.tga"))
    return rgb, rgba, grey, grey16


def magick_files(out, source_png, source_png16):
    def m(name):
        return os.path.join(out, "magick-" + name)

    for args in [
        ([source_png, "-interlace", "PNG", m("interlaced.png")]),
        ([source_png16, "PNG48:" + m("rgb16.png")]),
        ([source_png16, "-alpha", "on", "PNG64:" + m("rgba16.png")]),
        ([source_png, "-colors", "8", "PNG8:" + m("palette.png")]),
        ([source_png, "-comment", "a comment", m("comment.png")]),
        ([source_png, "-interlace", "Plane", "-comment", "a comment", m("progressive.jpg")]),
        ([source_png, "-sampling-factor", "4:4:4", "-quality", "97", m("444.jpg")]),
        ([source_png, "-define", "jpeg:restart-interval=2", m("restart.jpg")]),
        ([source_png, "BMP2:" + m("v2.bmp")]),
        ([source_png, "BMP3:" + m("v3.bmp")]),
        ([source_png, "-alpha", "on", "BMP:" + m("v5-alpha.bmp")]),
        ([source_png, "-colors", "16", "-compress", "RLE", "BMP3:" + m("rle8.bmp")]),
        ([source_png, "-define", "bmp:subtype=RGB565", "BMP:" + m("rgb565.bmp")]),
        ([source_png, "-compress", "none", "-threshold", "50%", "PBM:" + m("plain.pbm")]),
        ([source_png, "-compress", "none", "-colorspace", "Gray", "PGM:" + m("plain.pgm")]),
        ([source_png, "-compress", "none", "PPM:" + m("plain.ppm")]),
        ([source_png16, "PPM:" + m("rgb16.ppm")]),
        # (PAM with alpha: the image reader's tests compare those with PNG of the same pixels.)
        ([source_png, "-alpha", "off", "PAM:" + m("rgb.pam")]),
        ([source_png, "-alpha", "off", "-colorspace", "Gray", "PAM:" + m("grey.pam")]),
        ([source_png16, "PAM:" + m("rgb16.pam")]),
        ([source_png, "-threshold", "50%", "-type", "Bilevel", "PAM:" + m("bilevel.pam")]),
        ([source_png, "PFM:" + m("rgb.pfm")]),
        ([source_png, "-colorspace", "Gray", "PFM:" + m("grey.pfm")]),
        ([source_png, "HDR:" + m("rle.hdr")]),
        ([source_png, "-type", "Palette", "-compress", "None", "SUN:" + m("palette.ras")]),
        ([source_png, "-type", "TrueColor", "-compress", "None", "SUN:" + m("rgb.ras")]),
        ([source_png, "-compress", "RLE", "SUN:" + m("rle.ras")]),
        ([source_png, "-threshold", "50%", "-type", "Bilevel", "SUN:" + m("bilevel.ras")]),
        ([source_png, "TIFF64:" + m("big.tif")]),
        ([source_png, "-define", "tiff:tile-geometry=16x16", "TIFF64:" + m("big-tiled.tif")]),
        ([source_png, "PTIF:" + m("pyramid.tif")]),
        ([source_png, "-endian", "MSB", "-compress", "Zip", m("msb-zip.tif")]),
        ([source_png, "-define", "tiff:rows-per-strip=1", "-compress", "LZW", m("strips1.tif")]),
        ([source_png, "-interlace", "Plane", m("planar.tif")]),
        ([source_png16, "-define", "quantum:format=floating-point", "-depth", "32",
          m("float32.tif")]),
        ([source_png16, "-define", "quantum:format=floating-point", "-depth", "64",
          "-colorspace", "Gray", m("float64-grey.tif")]),
        ([source_png16, "-depth", "16", "-compress", "LZW", m("rgb16.tif")]),
        ([source_png, "-define", "webp:lossless=true", m("lossless.webp")]),
        ([source_png, "-quality", "60", m("lossy.webp")]),
        ([source_png, "J2K:" + m("rgb.j2k")]),
        ([source_png, "-quality", "40", "JP2:" + m("rgb.jp2")]),
        ([source_png16, "-depth", "16", "JP2:" + m("rgb16.jp2")]),
    ]:
        convert(*args)


def tiff_files(out, source_tif, source_tif16, source_bilevel):
    def t(name):
        return os.path.join(out, "tiff-" + name)

    for args in [
        # Uncompressed tiles of 16 pixels (OpenCV reads them from a file, not from memory).
        ["-c", "none", "-t", "-w", "16", "-l", "16", source_tif, t("tiled16-none.tif")],
        ["-c", "zip:2", "-t", "-w", "32", "-l", "16", source_tif16, t("tiled-zip-predictor.tif")],
        ["-c", "lzw:2", "-s", "-r", "1", source_tif, t("strip-per-row-lzw.tif")],
        ["-c", "packbits", "-s", "-r", "7", source_tif, t("strips7-packbits.tif")],
        ["-c", "jpeg:90", "-t", "-w", "16", "-l", "16", source_tif, t("tiled-jpeg.tif")],
        ["-c", "lzma", source_tif16, t("lzma16.tif")],
        ["-c", "zstd", source_tif, t("zstd.tif")],
        ["-c", "webp", source_tif, t("webp.tif")],
        ["-p", "separate", source_tif, t("separate.tif")],
        ["-p", "separate", "-t", "-w", "16", "-l", "16", source_tif, t("separate-tiled16.tif")],
        ["-8", "-c", "zip", source_tif, t("bigtiff-zip.tif")],
        ["-B", source_tif16, t("big-endian16.tif")],
        ["-c", "g3:2d", source_bilevel, t("g3.tif")],
        ["-c", "g4", source_bilevel, t("g4.tif")],
        [source_tif, source_tif16, t("two-directories.tif")],
    ]:
        run("tiffcp", *args)
    # Comments: ImageDescription and Artist set in place.
    run("tiffcp", source_tif, t("comments.tif"))
    run("tiffset", "-s", "270", "a description", t("comments.tif"))
    run("tiffset", "-s", "315", "an artist", t("comments.tif"))
    run("tiff2rgba", source_tif, t("rgba.tif"))
    # Raw samples: 16-bit grey, and 32-bit floats.
    raw16, rawf = t("grey16.raw"), t("float.raw")
    ramp(1, np.uint16, 300)[:, :, 0].tofile(raw16)
    ramp(1, np.float32, 1 / 64)[:, :, 0].tofile(rawf)
    run("raw2tiff", "-w", str(W), "-l", str(H), "-d", "short", "-b", "1", raw16, t("raw16.tif"))
    run("raw2tiff", "-w", str(W), "-l", str(H), "-d", "float", "-b", "1", rawf, t("rawfloat.tif"))
    os.remove(raw16)
    os.remove(rawf)


def exr_files(out, sources):
    def e(name):
        return os.path.join(out, "exr-" + name)

    first = sources[0]
    for i, source in enumerate(sources):
        for args in [
            ["-o", "-t", "16", "16", "-z", "none", source, e(f"{i}-tiled16.exr")],
            ["-m", "-t", "16", "16", "-z", "piz", source, e(f"{i}-mipmap.exr")],
            ["-r", "-u", "-t", "32", "16", "-z", "pxr24", source, e(f"{i}-ripmap.exr")],
            ["-o", "-z", "b44", source, e(f"{i}-b44.exr")],
            ["-o", "-z", "dwaa", source, e(f"{i}-dwaa.exr")],
            ["-o", "-z", "rle", source, e(f"{i}-rle.exr")],
        ]:
            run("exrmaketiled", *args)
    run("exrmultipart", "-combine", "-i", *sources, e("0-tiled16.exr"), "-o",
        e("multipart.exr"))
    run("exrstdattr", "-comments", "a comment", "-owner", "the kit", "-capDate",
        "2024:01:02 03:04:05", first, e("comments.exr"))
    run("exrmakepreview", "-w", "16", first, e("preview.exr"))
    run("exrmultiview", "left", first, "right", sources[-1], e("views.exr"))


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    out = args[0]
    exr = args[args.index("--exr") + 1:] if "--exr" in args else []
    os.makedirs(out, exist_ok=True)
    rgb, rgba, grey, grey16 = pil_files(out)

    # Sources for the other tools, kept out of the corpus.
    work = os.path.join(out, "sources")
    os.makedirs(work, exist_ok=True)
    source_png = os.path.join(work, "rgba.png")
    rgba.save(source_png)
    source_png16 = os.path.join(work, "rgb16.png")
    convert(source_png, "-alpha", "off", "-depth", "16", "-evaluate", "multiply", "1.003",
            "PNG48:" + source_png16)
    source_tif = os.path.join(work, "rgb.tif")
    rgb.save(source_tif)
    source_tif16 = os.path.join(work, "rgb16.tif")
    convert(source_png16, "-compress", "none", source_tif16)
    source_bilevel = os.path.join(work, "bilevel.tif")
    grey.point(lambda v: 255 if v > 100 else 0).convert("1").save(source_bilevel)

    magick_files(out, source_png, source_png16)
    tiff_files(out, source_tif, source_tif16, source_bilevel)
    if exr:
        exr_files(out, exr)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)


if __name__ == "__main__":
    main()
