#!/usr/bin/python3
"""Draws the page's own pictures into web/icons and web/images.

The pictures are drawn here in code, so this script is their source: change a colour or a
shape below and run it again (it needs python3-pil only). The rendered files are committed,
so building the program never needs this script.

    tools/render_images.py            # writes into web/ beside this checkout
"""
import math
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(os.path.dirname(HERE), "web")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# Everything is drawn on a 512 canvas and scaled down, which smooths the edges.
S = 512


def font(px):
    return ImageFont.truetype(FONT, px)


def hexrgb(h, a=255):
    h = h.lstrip("#")
    return (int(h[0:2], 16), int(h[2:4], 16), int(h[4:6], 16), a)


def shade(h, f):
    r, g, b, _ = hexrgb(h)
    return (int(r * f), int(g * f), int(b * f), 255)


def canvas():
    return Image.new("RGBA", (S, S), (0, 0, 0, 0))


def soft_shadow(img, box, radius):
    """A faint shadow under the sheet so icons stand off light backgrounds."""
    sh = Image.new("RGBA", (S, S), (0, 0, 0, 0))
    d = ImageDraw.Draw(sh)
    x0, y0, x1, y1 = box
    d.rounded_rectangle((x0 + 6, y0 + 14, x1 + 6, y1 + 14), radius, fill=(0, 0, 0, 60))
    from PIL import ImageFilter

    sh = sh.filter(ImageFilter.GaussianBlur(10))
    img.alpha_composite(sh)


def sheet(color, label):
    """The common shape: a white sheet with a folded corner and a coloured label band."""
    img = canvas()
    x0, y0, x1, y1 = 88, 28, 424, 484
    fold = 96
    soft_shadow(img, (x0, y0, x1, y1), 24)
    d = ImageDraw.Draw(img)
    body = [(x0 + 24, y0), (x1 - fold, y0), (x1, y0 + fold), (x1, y1 - 24), (x1 - 24, y1),
            (x0 + 24, y1), (x0, y1 - 24), (x0, y0 + 24)]
    d.polygon(body, fill=(255, 255, 255, 255), outline=(200, 204, 210, 255))
    d.line(body + [body[0]], fill=(190, 195, 202, 255), width=6, joint="curve")
    d.polygon([(x1 - fold, y0), (x1 - fold, y0 + fold), (x1, y0 + fold)],
              fill=(222, 226, 232, 255), outline=(190, 195, 202, 255))
    # Label band across the lower part, wider than the sheet like a tag.
    by0, by1 = 318, 428
    d.rounded_rectangle((x0 - 40, by0, x1 - 10, by1), 18, fill=hexrgb(color))
    d.polygon([(x0 - 40, by1 - 2), (x0, by1 - 2), (x0, by1 + 26)], fill=shade(color, 0.6))
    f = font(88 if len(label) <= 3 else 66)
    tw = d.textlength(label, font=f)
    d.text(((x0 - 40 + x1 - 10) / 2 - tw / 2, (by0 + by1) / 2), label, font=f,
           fill=(255, 255, 255, 255), anchor="lm")
    return img, d


# Glyphs drawn on the upper part of the sheet (area about x 130..380, y 80..300).
def g_lines(d, color):
    for i, w in enumerate([220, 250, 190, 240]):
        y = 110 + i * 46
        d.rounded_rectangle((140, y, 140 + w, y + 20), 10, fill=hexrgb(color, 200))


def g_letter(ch):
    def draw(d, color):
        f = font(190)
        d.text((256, 190), ch, font=f, fill=hexrgb(color), anchor="mm")
    return draw


def g_note(d, color):
    c = hexrgb(color)
    d.ellipse((150, 220, 230, 290), fill=c)
    d.ellipse((280, 196, 360, 266), fill=c)
    d.rectangle((212, 90, 230, 256), fill=c)
    d.rectangle((342, 66, 360, 232), fill=c)
    d.polygon([(212, 90), (360, 66), (360, 116), (212, 140)], fill=c)


def g_play(d, color):
    c = hexrgb(color)
    d.rounded_rectangle((136, 84, 376, 290), 22, fill=c)
    for i in range(5):
        d.rectangle((150, 98 + i * 40, 170, 118 + i * 40), fill=(255, 255, 255, 255))
        d.rectangle((342, 98 + i * 40, 362, 118 + i * 40), fill=(255, 255, 255, 255))
    d.polygon([(226, 130), (226, 244), (312, 187)], fill=(255, 255, 255, 255))


def g_picture(d, color):
    c = hexrgb(color)
    d.rounded_rectangle((132, 80, 380, 294), 16, outline=c, width=14)
    d.ellipse((300, 108, 348, 156), fill=(244, 180, 40, 255))
    d.polygon([(146, 280), (230, 160), (300, 250), (330, 214), (366, 280)], fill=c)


def g_zip(d, color):
    c = hexrgb(color)
    d.rounded_rectangle((140, 84, 372, 296), 18, fill=shade(color, 1.0))
    d.rectangle((140, 170, 372, 200), fill=shade(color, 0.7))
    for i in range(6):
        y = 90 + i * 34
        d.rectangle((238 if i % 2 else 256, y, 256 if i % 2 else 274, y + 17),
                    fill=(255, 255, 255, 255))
    d.rounded_rectangle((236, 206, 276, 262), 8, fill=(255, 255, 255, 255))
    d.rectangle((248, 226, 264, 248), fill=c)


def g_gear(d, color):
    c = hexrgb(color)
    cx, cy, r = 256, 188, 86
    for k in range(8):
        a = k * math.pi / 4
        x, y = cx + math.cos(a) * (r + 14), cy + math.sin(a) * (r + 14)
        d.regular_polygon((x, y, 26), 4, rotation=math.degrees(a) + 45, fill=c)
    d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=c)
    d.ellipse((cx - 36, cy - 36, cx + 36, cy + 36), fill=(255, 255, 255, 255))


def g_window(d, color):
    c = hexrgb(color)
    d.rounded_rectangle((128, 86, 384, 292), 14, fill=c)
    d.rectangle((144, 128, 368, 276), fill=(255, 255, 255, 255))
    for i in range(3):
        d.ellipse((146 + i * 30, 98, 166 + i * 30, 118), fill=(255, 255, 255, 255))
    d.polygon([(214, 166), (214, 246), (296, 206)], fill=c)


def g_seal(d, color):
    c = hexrgb(color)
    d.polygon([(196, 220), (170, 300), (206, 284), (226, 312), (244, 236)], fill=shade(color, 0.7))
    d.polygon([(316, 220), (342, 300), (306, 284), (286, 312), (268, 236)], fill=shade(color, 0.7))
    d.regular_polygon((256, 170, 92), 12, fill=c)
    d.ellipse((196, 110, 316, 230), fill=(255, 255, 255, 255))
    d.line([(222, 172), (248, 198), (294, 146)], fill=c, width=18, joint="curve")


def g_help(d, color):
    c = hexrgb(color)
    d.rounded_rectangle((138, 92, 250, 292), 10, fill=shade(color, 0.75))
    d.rounded_rectangle((262, 92, 374, 292), 10, fill=c)
    d.text((318, 192), "?", font=font(150), fill=(255, 255, 255, 255), anchor="mm")


def g_sliders(d, color):
    c = hexrgb(color)
    for i, x in enumerate([180, 256, 332]):
        d.rounded_rectangle((x - 8, 86, x + 8, 292), 8, fill=shade(color, 0.55))
        y = [230, 130, 190][i]
        d.rounded_rectangle((x - 30, y - 20, x + 30, y + 20), 10, fill=c)


def g_tags(d, color):
    f = font(130)
    d.text((256, 190), "</>", font=f, fill=hexrgb(color), anchor="mm")


def g_question(d, color):
    d.text((256, 190), "?", font=font(230), fill=hexrgb(color), anchor="mm")


def g_acrobat(d, color):
    c = hexrgb(color)
    d.rounded_rectangle((150, 90, 362, 290), 24, outline=c, width=16)
    d.line([(190, 250), (256, 120), (322, 250), (190, 180), (322, 180), (190, 250)], fill=c,
           width=14, joint="curve")


# name, format, colour, label, glyph, ICO sizes (None for a 128x128 PNG)
ICONS = [
    ("audio", "png", "#8e44ad", "AUDIO", g_note, None),
    ("cer", "ico", "#138d75", "CER", g_seal, [16, 24, 32, 48, 64, 128]),
    ("chm", "ico", "#ca6f1e", "CHM", g_help, [48, 64, 96, 128]),
    ("dll", "png", "#5d6d7e", "DLL", g_gear, None),
    ("excel", "png", "#1e7145", "XLS", g_letter("X"), None),
    ("exe", "png", "#1f4e79", "EXE", g_window, None),
    ("image", "png", "#16a085", "IMG", g_picture, None),
    ("ini", "ico", "#7f8c8d", "INI", g_sliders, [32, 48, 64, 128, 256]),
    ("pdf", "png", "#c0392b", "PDF", g_acrobat, None),
    ("ppt", "png", "#d24726", "PPT", g_letter("P"), None),
    ("rar", "png", "#7b4a12", "ZIP", g_zip, None),
    ("txt", "ico", "#566573", "TXT", g_lines, [48, 64, 96, 128]),
    ("unknown", "png", "#95a5a6", "FILE", g_question, None),
    ("video", "png", "#2c3e50", "VIDEO", g_play, None),
    ("word", "png", "#2b579a", "DOC", g_letter("W"), None),
    ("xml", "ico", "#e67e22", "XML", g_tags, [96, 128, 256]),
]


def folder():
    img = canvas()
    soft_shadow(img, (40, 96, 472, 440), 28)
    d = ImageDraw.Draw(img)
    back = hexrgb("#e0a526")
    d.rounded_rectangle((40, 96, 472, 440), 28, fill=back)
    d.rounded_rectangle((40, 66, 220, 140), 24, fill=back)
    d.rectangle((64, 128, 448, 170), fill=(255, 255, 255, 235))
    d.rounded_rectangle((40, 150, 472, 440), 28, fill=hexrgb("#f5c342"))
    d.rectangle((40, 150, 472, 176), fill=hexrgb("#f8d264"))
    return img


def save_png(img, path, size):
    img.resize((size, size), Image.LANCZOS).save(path, optimize=True)


def save_ico(img, path, sizes):
    # Each size is scaled from the large drawing itself, not from a smaller copy.
    big = img.resize((max(sizes), max(sizes)), Image.LANCZOS)
    big.save(path, format="ICO", sizes=[(s, s) for s in sizes])


def logo():
    img = canvas()
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((16, 16, 496, 496), 96, fill=hexrgb("#2f7dc1"))
    d.rounded_rectangle((96, 150, 416, 400), 26, fill=hexrgb("#ffffff"))
    d.rounded_rectangle((96, 120, 250, 190), 22, fill=hexrgb("#ffffff"))
    d.rectangle((96, 196, 416, 212), fill=hexrgb("#2f7dc1"))
    # Two arrows: sharing both ways over the network.
    c = hexrgb("#2f7dc1")
    d.polygon([(190, 236), (150, 290), (176, 290), (176, 360), (204, 360), (204, 290),
               (230, 290)], fill=c)
    d.polygon([(322, 370), (282, 316), (308, 316), (308, 246), (336, 246), (336, 316),
               (362, 316)], fill=c)
    return img


def shadow_tile():
    """40x40 tile repeated across the top of the page: a light sheen that fades out."""
    img = Image.new("RGBA", (40, 40), (0, 0, 0, 0))
    px = img.load()
    for y in range(40):
        a = int(150 * (1 - y / 40) ** 2)
        for x in range(40):
            px[x, y] = (255, 255, 255, a)
    return img


def payment_placeholder(title, color, seed):
    """A 350x420 stand-in for a payment QR picture: a QR-like pattern and a caption."""
    w, h = 350, 420
    img = Image.new("RGBA", (w, h), hexrgb("#ffffff"))
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, w, 70), fill=hexrgb(color))
    f = font(30)
    d.text((w / 2, 35), title, font=f, fill=(255, 255, 255, 255), anchor="mm")
    rng = random.Random(seed)
    cells, cell = 25, 10
    ox, oy = (w - cells * cell) // 2, 100
    for r in range(cells):
        for c in range(cells):
            if rng.random() < 0.5:
                d.rectangle((ox + c * cell, oy + r * cell, ox + c * cell + cell - 1,
                             oy + r * cell + cell - 1), fill=(30, 30, 30, 255))
    for (fr, fc) in [(0, 0), (0, cells - 7), (cells - 7, 0)]:
        x, y = ox + fc * cell, oy + fr * cell
        d.rectangle((x - 2, y - 2, x + 7 * cell + 1, y + 7 * cell + 1), fill=(255, 255, 255, 255))
        d.rectangle((x, y, x + 7 * cell - 1, y + 7 * cell - 1), fill=(30, 30, 30, 255))
        d.rectangle((x + cell, y + cell, x + 6 * cell - 1, y + 6 * cell - 1),
                    fill=(255, 255, 255, 255))
        d.rectangle((x + 2 * cell, y + 2 * cell, x + 5 * cell - 1, y + 5 * cell - 1),
                    fill=(30, 30, 30, 255))
    d.text((w / 2, 385), "sample picture", font=font(20), fill=hexrgb("#7f8c8d"), anchor="mm")
    return img.convert("RGB")


def main():
    icons = os.path.join(WEB, "icons")
    images = os.path.join(WEB, "images")
    os.makedirs(icons, exist_ok=True)
    os.makedirs(images, exist_ok=True)
    for name, fmt, color, label, glyph, sizes in ICONS:
        img, d = sheet(color, label)
        glyph(d, color)
        path = os.path.join(icons, name + "." + fmt)
        if fmt == "png":
            save_png(img, path, 128)
        else:
            save_ico(img, path, sizes)
    save_ico(folder(), os.path.join(icons, "folder.ico"), [64, 96, 128])
    save_ico(logo(), os.path.join(images, "logo.ico"), [128])
    shadow_tile().save(os.path.join(images, "shadow_light.png"), optimize=True)
    payment_placeholder("Donate A", "#1677ff", 1).save(os.path.join(images, "alipayqr.png"),
                                                       optimize=True)
    payment_placeholder("Donate B", "#07c160", 2).save(os.path.join(images, "wechatqr.png"),
                                                       optimize=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
