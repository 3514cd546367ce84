"""The main window's pictures: backgrounds, the splash logo, field icons, check boxes, tiles, the
customer theme's set and the three tray icons. Imported by draw_images.py."""
import math
import os

from PIL import Image, ImageDraw

from draw_images import CLEAR, PURPLE, SS, TEAL, WHITE, canvas, cross, done, logo, s

LIGHT_PURPLE = (155, 101, 205, 255)
DARK_PURPLE = (106, 45, 164, 255)
ICON_GREY = (150, 150, 165, 255)
MINT = (96, 231, 211, 255)
GREEN = (63, 203, 0, 255)
RED = (203, 91, 91, 255)


def gradient(w, h, top, bottom, radius=0):
    img = Image.new("RGBA", (w, h), CLEAR)
    d = ImageDraw.Draw(img)
    for y in range(h):
        t = y / max(1, h - 1)
        colour = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,)
        d.line([(0, y), (w, y)], fill=colour)
    if radius:
        mask = Image.new("L", (w * SS, h * SS), 0)
        ImageDraw.Draw(mask).rounded_rectangle([0, 0, w * SS - 1, h * SS - 1], radius * SS, fill=255)
        img.putalpha(mask.resize((w, h), Image.LANCZOS))
    return img


def background(top, bottom, w=390, h=700, waves=True):
    img = gradient(w, h, top, bottom, radius=10)
    if waves:
        layer = Image.new("RGBA", img.size, CLEAR)
        d = ImageDraw.Draw(layer)
        for k, alpha in ((0, 40), (1, 28), (2, 18)):
            d.ellipse([-w * 0.4 + k * 60, h * 0.18 + k * 40, w * 1.2 + k * 60, h * 0.9 + k * 40],
                      outline=(255, 255, 255, alpha), width=3)
        img.alpha_composite(layer)
        img.putalpha(gradient(w, h, (0, 0, 0), (0, 0, 0), radius=10).getchannel("A"))
    return img


# The connected page's background (390 x 700, the page's own size, so nothing is stretched). The
# page's texts keep the colours the form gives them, and those need opposite grounds: white, grey
# rgb(170, 170, 170), the green and red status and the customer theme's teal read only on a very dark
# ground, the enterprise name (#8259B3, or black) and the dark grey time values (rgb(75, 70, 81)) only
# on a light one. So the page is a dark dashboard card under the location, status and tiles, with
# white chips under the enterprise name and the two time values; the gallery test measures every
# label against the pixels behind it. Coordinates are the page's, from its layout.
CONNECTED_CARD = (12, 200, 378, 516)
CONNECTED_CHIPS = (
    (22, 252, 236, 294),  # the enterprise name (label_url_name)
    (76, 378, 190, 408),  # the connection time (label_connect_time)
    (244, 378, 340, 408),  # the working duration (label_working_hours_01 to _04)
)


def connected_page(top, bottom, card, chip=WHITE, waves=(255, 255, 255)):
    w, h = 390, 700
    img = gradient(w, h, top, bottom, radius=10)
    layer = Image.new("RGBA", (w * SS, h * SS), CLEAR)
    d = ImageDraw.Draw(layer)
    # Two faint arcs in the band around the logo: decoration where no text is drawn.
    for k, alpha in ((0, 36), (1, 22)):
        d.arc([s(-w * 0.4 + k * 60), s(126 + k * 24), s(w * 1.2 + k * 60), s(h * 0.9 + k * 40)], 190, 350,
              fill=waves + (alpha,), width=s(3))
    x0, y0, x1, y1 = CONNECTED_CARD
    d.rounded_rectangle([s(x0), s(y0), s(x1), s(y1)], s(16), fill=card + (255,))
    for cx0, cy0, cx1, cy1 in CONNECTED_CHIPS:
        d.rounded_rectangle([s(cx0), s(cy0), s(cx1), s(cy1)], s(8), fill=chip)
    img.alpha_composite(layer.resize((w, h), Image.LANCZOS))
    return img


def splash_logo(w=390, h=320, colour=WHITE):
    img, d = canvas(w, h)
    cx, cy, r = w / 2, h / 2, 90
    d.ellipse([s(cx - r), s(cy - r), s(cx + r), s(cy + r)], outline=colour, width=s(6))
    d.polygon([(s(cx), s(cy - 60)), (s(cx + 50), s(cy - 40)), (s(cx + 45), s(cy + 20)), (s(cx), s(cy + 65)),
               (s(cx - 45), s(cy + 20)), (s(cx - 50), s(cy - 40))], fill=colour)
    d.ellipse([s(cx - 13), s(cy - 25), s(cx + 13), s(cy + 1)], fill=(127, 66, 184, 255))
    d.rectangle([s(cx - 5), s(cy - 5), s(cx + 5), s(cy + 25)], fill=(127, 66, 184, 255))
    return done(img, w, h)


def glyph(size, colour, draw):
    img, d = canvas(size, size)
    draw(d, colour, size)
    return done(img, size, size)


def g_company(d, c, n):
    d.rectangle([s(4), s(6), s(13), s(n - 3)], outline=c, width=s(1.6))
    d.rectangle([s(13), s(10), s(n - 4), s(n - 3)], outline=c, width=s(1.6))
    for y in (9, 13, 17):
        d.line([(s(7), s(y)), (s(10), s(y))], fill=c, width=s(1.4))


def g_user(d, c, n):
    d.ellipse([s(n / 2 - 4.5), s(3), s(n / 2 + 4.5), s(12)], outline=c, width=s(1.6))
    d.arc([s(4), s(13), s(n - 4), s(n + 8)], 180, 360, fill=c, width=s(1.6))


def g_lock(d, c, n):
    d.rounded_rectangle([s(4), s(10), s(n - 4), s(n - 2)], s(2), outline=c, width=s(1.6))
    d.arc([s(7), s(3), s(n - 7), s(15)], 180, 360, fill=c, width=s(1.6))
    d.line([(s(n / 2), s(14)), (s(n / 2), s(18))], fill=c, width=s(1.6))


def g_phone(d, c, n):
    d.rounded_rectangle([s(6), s(2), s(n - 6), s(n - 2)], s(2), outline=c, width=s(1.6))
    d.line([(s(n / 2 - 1.5), s(n - 5)), (s(n / 2 + 1.5), s(n - 5))], fill=c, width=s(1.6))


def g_shield(d, c, n):
    d.polygon([(s(n / 2), s(2)), (s(n - 4), s(5)), (s(n - 5), s(14)), (s(n / 2), s(n - 2)), (s(5), s(14)),
               (s(4), s(5))], outline=c, width=s(1.6))
    d.line([(s(8), s(11)), (s(10.5), s(13.5)), (s(15), s(8.5))], fill=c, width=s(1.6))


def eye(open_, colour, size=24):
    def draw(d, c, n):
        d.arc([s(3), s(6), s(n - 3), s(n + 6)], 200, 340, fill=c, width=s(1.6))
        if open_:
            d.arc([s(3), s(-6), s(n - 3), s(n - 6)], 20, 160, fill=c, width=s(1.6))
            d.ellipse([s(n / 2 - 3), s(n / 2 - 3), s(n / 2 + 3), s(n / 2 + 3)], fill=c)
        else:
            for x in (7, 12, 17):
                d.line([(s(x), s(n / 2 + 3)), (s(x - 1), s(n / 2 + 6))], fill=c, width=s(1.4))
    return glyph(size, colour, draw)


def check_box(state, size=20):
    img, d = canvas(size, size)
    fills = {"plain": (WHITE, (200, 200, 210, 255)), "hover": (WHITE, LIGHT_PURPLE),
             "pressed": (PURPLE, PURPLE), "nolock": (PURPLE, PURPLE), "mint": (MINT, MINT)}
    fill, outline = fills[state]
    d.rounded_rectangle([s(3), s(3), s(size - 3), s(size - 3)], s(3), fill=fill, outline=outline, width=s(1.4))
    if state in ("pressed", "nolock", "mint"):
        d.line([(s(6), s(10)), (s(9), s(13)), (s(14.5), s(7))], fill=WHITE, width=s(2))
    return done(img, size, size)


def badge(ok, size=24):
    img, d = canvas(size, size)
    d.ellipse([s(2), s(2), s(size - 2), s(size - 2)], fill=GREEN if ok else RED)
    if ok:
        d.line([(s(7), s(12)), (s(10.5), s(15.5)), (s(17), s(8.5))], fill=WHITE, width=s(2.2))
    else:
        d.line([(s(8), s(8)), (s(16), s(16))], fill=WHITE, width=s(2.2))
        d.line([(s(16), s(8)), (s(8), s(16))], fill=WHITE, width=s(2.2))
    return done(img, size, size)


def tile_icon(kind, colour, size=40):
    img, d = canvas(size, size)
    soft = colour[:3] + (40,)
    d.rounded_rectangle([s(1), s(1), s(size - 1), s(size - 1)], s(10), fill=soft)
    c = colour
    if kind == "time":
        d.rounded_rectangle([s(10), s(12), s(30), s(30)], s(2), outline=c, width=s(2))
        d.line([(s(10), s(17)), (s(30), s(17))], fill=c, width=s(2))
        d.line([(s(15), s(9)), (s(15), s(14))], fill=c, width=s(2))
        d.line([(s(25), s(9)), (s(25), s(14))], fill=c, width=s(2))
    elif kind == "duration":
        d.ellipse([s(10), s(10), s(30), s(30)], outline=c, width=s(2))
        d.line([(s(20), s(14)), (s(20), s(20)), (s(25), s(23))], fill=c, width=s(2))
    elif kind == "auth":
        d.polygon([(s(20), s(9)), (s(29), s(12)), (s(28), s(22)), (s(20), s(31)), (s(12), s(22)), (s(11), s(12))],
                  outline=c, width=s(2))
        d.line([(s(16), s(20)), (s(19), s(23)), (s(24.5), s(16.5))], fill=c, width=s(2))
    else:  # speed
        d.arc([s(9), s(11), s(31), s(33)], 180, 360, fill=c, width=s(2.2))
        d.line([(s(20), s(22)), (s(26), s(15))], fill=c, width=s(2.2))
    return done(img, size, size)


def position_pin(w=10, h=14, colour=WHITE):
    img, d = canvas(w, h)
    d.ellipse([s(0.5), s(0.5), s(w - 0.5), s(w - 0.5)], fill=colour)
    d.polygon([(s(1.2), s(6.5)), (s(w - 1.2), s(6.5)), (s(w / 2), s(h))], fill=colour)
    d.ellipse([s(w / 2 - 1.8), s(3.2), s(w / 2 + 1.8), s(6.8)], fill=CLEAR)
    return done(img, w, h)


def small_bar(colour, size=20):
    img, d = canvas(size, size)
    d.line([(s(5), s(size / 2)), (s(size - 5), s(size / 2))], fill=colour, width=s(1.8))
    return done(img, size, size)


def info_dots(colour, size=24):
    img, d = canvas(size, size)
    for y in (7, 12, 17):
        d.ellipse([s(5), s(y - 1.3), s(7.6), s(y + 1.3)], fill=colour)
        d.line([(s(10), s(y)), (s(19), s(y))], fill=colour, width=s(1.8))
    return done(img, size, size)


def arrow_left(colour, size=24):
    img, d = canvas(size, size)
    d.line([(s(14), s(6)), (s(8), s(12)), (s(14), s(18))], fill=colour, width=s(2), joint="curve")
    return done(img, size, size)


def radio(checked, size=16):
    img, d = canvas(size, size)
    d.ellipse([s(1.5), s(1.5), s(size - 1.5), s(size - 1.5)], fill=WHITE, outline=PURPLE if checked else ICON_GREY,
              width=s(1.4))
    if checked:
        d.ellipse([s(5), s(5), s(size - 5), s(size - 5)], fill=PURPLE)
    return done(img, size, size)


def panel(w, h, fill=(248, 246, 252, 255), radius=8):
    img, d = canvas(w, h)
    d.rounded_rectangle([0, 0, s(w) - 1, s(h) - 1], s(radius), fill=fill, outline=(226, 220, 238, 255), width=s(1))
    return done(img, w, h)


def cloud(colour, size=40):
    img, d = canvas(size, size)
    d.ellipse([s(6), s(14), s(20), s(28)], fill=colour)
    d.ellipse([s(13), s(8), s(29), s(24)], fill=colour)
    d.ellipse([s(22), s(14), s(35), s(28)], fill=colour)
    d.rectangle([s(12), s(20), s(29), s(28)], fill=colour)
    d.line([(s(20.5), s(15)), (s(20.5), s(25))], fill=WHITE, width=s(2))
    d.line([(s(16.5), s(19)), (s(20.5), s(15)), (s(24.5), s(19))], fill=WHITE, width=s(2))
    return done(img, size, size)


def log_book(colour, size=32):
    img, d = canvas(size, size)
    d.rounded_rectangle([s(6), s(4), s(26), s(28)], s(3), outline=colour, width=s(2))
    for y in (11, 16, 21):
        d.line([(s(10), s(y)), (s(22), s(y))], fill=colour, width=s(1.6))
    return done(img, size, size)


def wordmark(w, h, colour, text_colour=WHITE):
    img, d = canvas(w, h)
    d.ellipse([s(2), s(2), s(h - 2), s(h - 2)], fill=colour)
    bar = h * 0.18
    for i, length in enumerate((0.9, 0.7, 0.8)):
        y = h * 0.25 + i * bar * 1.4
        d.rounded_rectangle([s(h + 6), s(y), s(h + 6 + (w - h - 10) * length), s(y + bar * 0.8)], s(2),
                            fill=text_colour)
    return done(img, w, h)


def netbars(colour, size=30):
    img, d = canvas(size, size)
    for i, height in enumerate((6, 11, 16, 21)):
        x = 4 + i * 6
        d.rectangle([s(x), s(size - 4 - height), s(x + 3.5), s(size - 4)], fill=colour)
    return done(img, size, size)


def warning_sign(w=16, h=14):
    img, d = canvas(w, h)
    d.polygon([(s(w / 2), s(0.5)), (s(w - 0.5), s(h - 0.5)), (s(0.5), s(h - 0.5))], fill=(185, 193, 223, 255))
    d.line([(s(w / 2), s(4.5)), (s(w / 2), s(9))], fill=WHITE, width=s(1.4))
    d.ellipse([s(w / 2 - 0.9), s(10.3), s(w / 2 + 0.9), s(12.1)], fill=WHITE)
    return done(img, w, h)


def tray_icon(kind):
    images = []
    for size in (16, 32, 48):
        img = logo(size)
        if kind == "disable":
            grey = img.convert("LA").convert("RGBA")
            img = grey
        elif kind == "new":
            d = ImageDraw.Draw(img)
            r = size * 0.22
            d.ellipse([size - 2 * r - 1, 1, size - 1, 2 * r + 1], fill=(230, 60, 60, 255), outline=WHITE)
        images.append(img)
    return images


def save_ico(path, images):
    images[-1].save(path, format="ICO", sizes=[im.size for im in images], append_images=images[:-1])


def draw_window_images(out):
    def save(name, img):
        img.save(os.path.join(out, name))

    purple_top, purple_bottom = (127, 66, 184), (74, 83, 138)
    save("bj_R.png", background(purple_top, purple_bottom))
    save("Enterprise_logo.png", connected_page((112, 58, 176), (84, 52, 140), card=(22, 12, 38)))
    save("logo_tt.png", splash_logo())
    save("app.png", logo(48))
    save("Jq_smaller.png", small_bar(WHITE))
    save("close.png", cross(24, WHITE, 1.8, 7))
    save("info.png", info_dots(WHITE))
    save("info_h.png", info_dots((225, 210, 245, 255)))
    save("info_p.png", info_dots((190, 170, 225, 255)))
    save("company.png", glyph(22, ICON_GREY, g_company))
    save("user.png", glyph(22, ICON_GREY, g_user))
    save("lock.png", glyph(22, ICON_GREY, g_lock))
    save("phone_number.png", glyph(22, ICON_GREY, g_phone))
    save("verify_code.png", glyph(22, ICON_GREY, g_shield))
    for suffix, colour in (("", ICON_GREY), ("_h", LIGHT_PURPLE), ("_p", DARK_PURPLE)):
        save(f"passwdhide{suffix}.png", eye(False, colour))
        save(f"passwdshow{suffix}.png", eye(True, colour))
    save("check.png", check_box("plain"))
    save("check_hover.png", check_box("hover"))
    save("check_pressed.png", check_box("pressed"))
    save("check_pressed_nolock.png", check_box("nolock"))
    save("logo_sample.png", wordmark(160, 60, PURPLE, (200, 180, 230, 255)))
    save("position.png", position_pin())
    save("success.png", badge(True))
    save("fail.png", badge(False))
    for name, kind in (("time.png", "time"), ("duration.png", "duration"), ("authentication.png", "auth"),
                       ("speed.png", "speed")):
        save(name, tile_icon(kind, PURPLE))
    save("360x70.png", panel(360, 70))
    save("360x120.png", panel(360, 120))
    save("log_manager.png", log_book(PURPLE))
    save("cloud_upload.png", cloud(PURPLE))
    save("cloud_upload_over.png", cloud(LIGHT_PURPLE))
    save("cloud_upload_click.png", cloud(DARK_PURPLE))
    save("logo.png", wordmark(200, 80, PURPLE, (127, 66, 184, 120)))
    save("bottom80x24.png", panel(80, 24, (127, 66, 184, 255), 4))
    save("bottom80x24_hover.png", panel(80, 24, LIGHT_PURPLE, 4))
    save("bottom80x24__pressed.png", panel(80, 24, DARK_PURPLE, 4))
    save("return.png", arrow_left((87, 77, 130, 255)))
    save("return_h.png", arrow_left(LIGHT_PURPLE))
    save("return_p.png", arrow_left(DARK_PURPLE))
    save("check_tcp.png", radio(True))
    save("uncheck_tcp.png", radio(False))
    save("pic.png", warning_sign())
    save("delayed.png", glyph(30, PURPLE, lambda d, c, n: (d.ellipse([s(5), s(5), s(25), s(25)], outline=c,
                                                                      width=s(2)),
                                                            d.line([(s(15), s(9)), (s(15), s(15)), (s(20), s(18))],
                                                                   fill=c, width=s(2)))))
    save("loss.png", netbars(PURPLE))

    # The customer theme.
    save("marbeck_background_radio.png", background((96, 231, 211), (230, 250, 247)))
    save("marbeck_page3_background.png", connected_page((96, 231, 211), (225, 248, 244), card=(4, 20, 20),
                                                        waves=(1, 147, 141)))
    save("marbeck_small.png", small_bar((0, 0, 0, 255)))
    save("marbeck_logo.png", wordmark(160, 60, TEAL, (1, 147, 141, 255)))
    save("marbeck_logo_bigger.png", wordmark(129, 48, TEAL, (0, 0, 0, 255)))
    save("marbeck_logo_bigger_2.png", logo(64).convert("RGBA").point(lambda v: v))
    save("marbeck_infolist.png", info_dots((0, 0, 0, 255)))
    save("marbeck_ok.png", check_box("mint"))
    save("marbeck_close.png", cross(24, (0, 0, 0, 255), 1.8, 7))
    save("marbeck_pos.png", position_pin(colour=(1, 147, 141, 255)))
    for name, kind in (("marbeck_connect_time.png", "time"), ("marbeck_connect_times.png", "duration"),
                       ("marbeck_authentication.png", "auth"), ("marbeck_speed.png", "speed")):
        save(name, tile_icon(kind, TEAL))

    save_ico(os.path.join(out, "app.ico"), tray_icon("app"))
    save_ico(os.path.join(out, "app_disable.ico"), tray_icon("disable"))
    save_ico(os.path.join(out, "app_new.ico"), tray_icon("new"))


WINDOW_IMAGES = [
    "bj_R.png", "Enterprise_logo.png", "logo_tt.png", "app.png", "Jq_smaller.png", "close.png", "info.png",
    "info_h.png", "info_p.png", "company.png", "user.png", "lock.png", "phone_number.png", "verify_code.png",
    "passwdhide.png", "passwdhide_h.png", "passwdhide_p.png", "passwdshow.png", "passwdshow_h.png",
    "passwdshow_p.png", "check.png", "check_hover.png", "check_pressed.png", "check_pressed_nolock.png",
    "logo_sample.png", "position.png", "success.png", "fail.png", "time.png", "duration.png", "authentication.png",
    "speed.png", "360x70.png", "360x120.png", "log_manager.png", "cloud_upload.png", "cloud_upload_over.png",
    "cloud_upload_click.png", "logo.png", "bottom80x24.png", "bottom80x24_hover.png", "bottom80x24__pressed.png",
    "return.png", "return_h.png", "return_p.png", "check_tcp.png", "uncheck_tcp.png", "pic.png", "delayed.png",
    "loss.png", "marbeck_background_radio.png", "marbeck_page3_background.png", "marbeck_small.png",
    "marbeck_logo.png", "marbeck_logo_bigger.png", "marbeck_logo_bigger_2.png", "marbeck_infolist.png",
    "marbeck_ok.png", "marbeck_close.png", "marbeck_pos.png", "marbeck_connect_time.png",
    "marbeck_connect_times.png", "marbeck_authentication.png", "marbeck_speed.png", "app.ico", "app_disable.ico",
    "app_new.ico",
]
