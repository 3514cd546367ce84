#!/usr/bin/env python3
"""Draws every picture of the client's resource bundle into one folder (run by the build).

Usage: draw_images.py OUTDIR

Plain drawings made with Pillow: cards, logo, small icons, the busy animation and the upload
result pictures. Each is drawn four times larger and scaled down, so edges stay smooth.
"""
import math
import os
import sys

from PIL import Image, ImageDraw, ImageFilter

SS = 4  # supersampling factor

PURPLE = (127, 66, 184, 255)
PURPLE_TEXT = (116, 79, 172, 255)
TEAL = (38, 166, 154, 255)
GREY = (150, 150, 160, 255)
WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)


def canvas(w, h, fill=CLEAR):
    img = Image.new("RGBA", (w * SS, h * SS), fill)
    return img, ImageDraw.Draw(img)


def done(img, w, h):
    return img.resize((w, h), Image.LANCZOS)


def s(v):
    return int(round(v * SS))


def card(w, h, radius=12, shadow=6):
    """A white card with rounded corners and a soft shadow on a transparent ground."""
    base = Image.new("RGBA", (w * SS, h * SS), CLEAR)
    shade = Image.new("RGBA", base.size, CLEAR)
    d = ImageDraw.Draw(shade)
    d.rounded_rectangle([s(shadow), s(shadow + 1), s(w - shadow), s(h - shadow + 1)], s(radius),
                        fill=(90, 70, 140, 70))
    shade = shade.filter(ImageFilter.GaussianBlur(s(shadow) / 2))
    base.alpha_composite(shade)
    d = ImageDraw.Draw(base)
    d.rounded_rectangle([s(shadow), s(shadow), s(w - shadow), s(h - shadow)], s(radius), fill=WHITE,
                        outline=(226, 220, 238, 255), width=s(1))
    return done(base, w, h)


def caret(size=20):
    """The little pointer above the information menu: an upward triangle."""
    img, d = canvas(size, size)
    d.polygon([(s(size / 2), s(5)), (s(size - 3), s(size - 2)), (s(3), s(size - 2))], fill=WHITE,
              outline=(226, 220, 238, 255))
    return done(img, size, size)


def logo(size=40):
    img, d = canvas(size, size)
    d.ellipse([s(1), s(1), s(size - 1), s(size - 1)], fill=PURPLE)
    # a shield with a key-hole: the secure access mark
    cx = size / 2
    d.polygon([(s(cx), s(8)), (s(cx + 11), s(12)), (s(cx + 10), s(24)), (s(cx), s(33)),
               (s(cx - 10), s(24)), (s(cx - 11), s(12))], fill=WHITE)
    d.ellipse([s(cx - 3.5), s(15), s(cx + 3.5), s(22)], fill=PURPLE)
    d.rectangle([s(cx - 1.5), s(20), s(cx + 1.5), s(27)], fill=PURPLE)
    return done(img, size, size)


def cross(size, colour, width=1.6, margin=3):
    img, d = canvas(size, size)
    d.line([(s(margin), s(margin)), (s(size - margin), s(size - margin))], fill=colour, width=s(width))
    d.line([(s(size - margin), s(margin)), (s(margin), s(size - margin))], fill=colour, width=s(width))
    return done(img, size, size)


def chevron_down(size=16, colour=(122, 128, 160, 255)):
    img, d = canvas(size, size)
    d.line([(s(4), s(6)), (s(size / 2), s(10.5)), (s(size - 4), s(6))], fill=colour, width=s(1.6),
           joint="curve")
    return done(img, size, size)


def attention(size=16):
    img, d = canvas(size, size)
    d.ellipse([s(1), s(1), s(size - 1), s(size - 1)], fill=(245, 166, 35, 255))
    d.rectangle([s(size / 2 - 1), s(4), s(size / 2 + 1), s(10)], fill=WHITE)
    d.ellipse([s(size / 2 - 1.1), s(11), s(size / 2 + 1.1), s(13.2)], fill=WHITE)
    return done(img, size, size)


def result_badge(ok, size=80):
    img, d = canvas(size, size)
    colour = (46, 174, 98, 255) if ok else (203, 91, 91, 255)
    d.ellipse([s(4), s(4), s(size - 4), s(size - 4)], fill=colour)
    if ok:
        d.line([(s(24), s(42)), (s(36), s(54)), (s(57), s(29))], fill=WHITE, width=s(6), joint="curve")
    else:
        d.line([(s(28), s(28)), (s(52), s(52))], fill=WHITE, width=s(6))
        d.line([(s(52), s(28)), (s(28), s(52))], fill=WHITE, width=s(6))
    return done(img, size, size)


def spinner_frames(size=80, count=12):
    frames = []
    for f in range(count):
        img, d = canvas(size, size, WHITE)
        for i in range(count):
            angle = 2 * math.pi * i / count - math.pi / 2
            age = (f - i) % count  # the head of the tail is the newest dot
            alpha = max(40, 255 - age * 20)
            r = 5.5 if age == 0 else 4.5
            cx = size / 2 + math.cos(angle) * 26
            cy = size / 2 + math.sin(angle) * 26
            d.ellipse([s(cx - r), s(cy - r), s(cx + r), s(cy + r)],
                      fill=(127, 66, 184, alpha) if alpha else WHITE)
        frame = done(img, size, size).convert("RGB")
        frames.append(frame.convert("P", palette=Image.ADAPTIVE, colors=64))
    return frames


# Menu icons, 20 x 20, one drawing routine per entry, in either theme's colour.
def icon_net(d, c):
    for i, h in enumerate((5, 9, 13)):
        x = 4 + i * 5
        d.rectangle([s(x), s(17 - h), s(x + 3), s(17)], fill=c)


def icon_route(d, c):
    d.ellipse([s(2), s(2), s(8), s(8)], outline=c, width=s(1.8))
    d.ellipse([s(12), s(12), s(18), s(18)], outline=c, width=s(1.8))
    d.line([(s(7), s(7)), (s(10), s(10)), (s(13), s(13))], fill=c, width=s(1.8))
    d.line([(s(5), s(8)), (s(5), s(15)), (s(12), s(15))], fill=c, width=s(1.5))


def icon_acl(d, c):
    d.polygon([(s(10), s(2)), (s(17), s(5)), (s(16), s(12)), (s(10), s(18)), (s(4), s(12)), (s(3), s(5))],
              outline=c, width=s(1.8))
    d.line([(s(7), s(10)), (s(9.5), s(12.5)), (s(13.5), s(7.5))], fill=c, width=s(1.8))


def icon_set(d, c):
    for k in range(8):
        a = k * math.pi / 4
        d.line([(s(10 + math.cos(a) * 5), s(10 + math.sin(a) * 5)),
                (s(10 + math.cos(a) * 8.5), s(10 + math.sin(a) * 8.5))], fill=c, width=s(2.6))
    d.ellipse([s(4.5), s(4.5), s(15.5), s(15.5)], outline=c, width=s(2))
    d.ellipse([s(8), s(8), s(12), s(12)], fill=c)


def icon_about(d, c):
    d.ellipse([s(2), s(2), s(18), s(18)], outline=c, width=s(1.8))
    d.ellipse([s(9), s(5), s(11), s(7)], fill=c)
    d.rectangle([s(9.1), s(8.5), s(10.9), s(15)], fill=c)


# Update flow pictures.
def update_mark(size=36):
    """The update offer's mark: an arrow rising out of a tray, on a purple disc."""
    img, d = canvas(size, size)
    d.ellipse([s(1), s(1), s(size - 1), s(size - 1)], fill=PURPLE)
    c = size / 2
    d.polygon([(s(c), s(8)), (s(c + 7), s(16)), (s(c + 2.5), s(16)), (s(c + 2.5), s(23)), (s(c - 2.5), s(23)),
               (s(c - 2.5), s(16)), (s(c - 7), s(16))], fill=WHITE)
    d.line([(s(10), s(24)), (s(10), s(27)), (s(size - 10), s(27)), (s(size - 10), s(24))], fill=WHITE,
           width=s(2), joint="curve")
    return done(img, size, size)


def menu_icon(draw, colour, size=20):
    img, d = canvas(size, size)
    draw(d, colour)
    return done(img, size, size)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)

    def save(name, img, **kw):
        img.save(os.path.join(out, name), **kw)

    save("260x160.png", card(260, 160))
    save("300x380.png", card(300, 380, radius=14))
    save("20x20.png", caret(20))
    save("logo40.png", logo(40))
    save("close_grey.png", cross(14, GREY, 1.6, 3))
    save("combox_down.png", chevron_down(16))
    save("attention.png", attention(16))
    save("upload_success.png", result_badge(True))
    save("upload_failed.png", result_badge(False))
    save("update.png", update_mark(36))
    frames = spinner_frames()
    frames[0].save(os.path.join(out, "Connecting.gif"), save_all=True, append_images=frames[1:],
                   duration=80, loop=0, disposal=2)
    icons = [("net.png", "marbeck_network_status.png", icon_net),
             ("route.png", "marbeck_ip_route.png", icon_route),
             ("acl.png", "marbeck_access_control.png", icon_acl),
             ("set.png", "marbeck_setting.png", icon_set),
             ("About .png", "marbeck_About software.png", icon_about)]
    for plain, branded, draw in icons:
        save(plain, menu_icon(draw, PURPLE))
        save(branded, menu_icon(draw, TEAL))

    # The main window's pictures live in a module of their own.
    from draw_window_images import draw_window_images
    draw_window_images(out)


if __name__ == "__main__":
    main()
