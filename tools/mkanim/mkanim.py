#!/usr/bin/python3
"""Draws the station's animations and encodes them as GIF files.

    tools/mkanim/mkanim.py [output dir]      (default: station/data)

Run it with the system Python (/usr/bin/python3), which the Debian package
extends.

waiting.gif      the spinner of the wait dialog (48 x 48)
DeviceIn.gif     instruction page 1: plug the device into the hub
LoadImage.gif    instruction page 2: load the image package
CfgBurn.gif      instruction page 3: choose the options and press Start

Needs Pillow (Debian python3-pil) and, for nicer text, fonts-dejavu-core.
Every frame is drawn here from rectangles, lines and text; the output is
deterministic, so running the script again gives the committed files.
"""
import math
import os
import sys

from PIL import Image, ImageDraw, ImageFont

W, H = 640, 430
BG = (246, 247, 249)
INK = (40, 44, 52)
MUTED = (120, 126, 136)
ACCENT = (33, 111, 219)
GREEN = (46, 160, 67)
PANEL = (255, 255, 255)
LINE = (200, 204, 210)
HUB = (70, 76, 88)

FONT_DIRS = ["/usr/share/fonts/truetype/dejavu"]


def font(size, bold=False):
    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    for d in FONT_DIRS:
        path = os.path.join(d, name)
        if os.path.exists(path):
            return ImageFont.truetype(path, size)
    return ImageFont.load_default()


TITLE = font(24, True)
BODY = font(15)
SMALL = font(12)
SMALL_B = font(12, True)


def page(step, title, hint):
    """A blank instruction page with its step badge, title and hint line."""
    im = Image.new("RGB", (W, H), BG)
    d = ImageDraw.Draw(im)
    d.ellipse((20, 16, 60, 56), fill=ACCENT)
    d.text((40, 36), str(step), font=TITLE, fill=PANEL, anchor="mm")
    d.text((74, 36), title, font=TITLE, fill=INK, anchor="lm")
    d.text((W // 2, H - 22), hint, font=BODY, fill=MUTED, anchor="mm")
    return im, d


def cursor(d, x, y, pressed=False):
    pts = [(x, y), (x, y + 22), (x + 6, y + 16), (x + 11, y + 26), (x + 15, y + 24), (x + 10, y + 14), (x + 18, y + 14)]
    d.polygon(pts, fill=(255, 255, 255), outline=INK)
    if pressed:
        d.ellipse((x - 9, y - 9, x + 9, y + 9), outline=ACCENT, width=2)


def window(d, box, title):
    x0, y0, x1, y1 = box
    d.rectangle(box, fill=PANEL, outline=LINE)
    d.rectangle((x0, y0, x1, y0 + 24), fill=(232, 235, 240), outline=LINE)
    d.text((x0 + 10, y0 + 12), title, font=SMALL_B, fill=INK, anchor="lm")


def button(d, box, text, pressed=False, primary=False):
    fill = ACCENT if primary else (236, 238, 242)
    if pressed:
        fill = (22, 80, 170) if primary else (210, 214, 222)
    d.rounded_rectangle(box, radius=5, fill=fill, outline=LINE)
    cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
    d.text((cx, cy), text, font=SMALL_B, fill=PANEL if primary else INK, anchor="mm")


def checkbox(d, x, y, text, checked):
    d.rectangle((x, y, x + 16, y + 16), fill=PANEL, outline=INK)
    if checked:
        d.line([(x + 3, y + 8), (x + 7, y + 13), (x + 14, y + 3)], fill=ACCENT, width=3)
    d.text((x + 24, y + 8), text, font=SMALL, fill=INK, anchor="lm")


def bar(d, box, value, text, colour=ACCENT):
    x0, y0, x1, y1 = box
    d.rectangle(box, fill=(232, 235, 240), outline=LINE)
    if value > 0:
        d.rectangle((x0 + 1, y0 + 1, x0 + 1 + int((x1 - x0 - 2) * value / 100), y1 - 1), fill=colour)
    d.text(((x0 + x1) // 2, (y0 + y1) // 2), text, font=SMALL_B, fill=INK, anchor="mm")


def lerp(a, b, t):
    return a + (b - a) * t


def ease(t):
    return 0.5 - 0.5 * math.cos(math.pi * max(0.0, min(1.0, t)))


# --- page 1: plug the device into the hub -----------------------------------

def device_in():
    frames = []
    ports = [(368 + i * 56, 192) for i in range(4)]
    target = ports[1]
    n = 28
    for f in range(n):
        im, d = page(1, "Plug the device into the USB hub",
                     "Every device on the hub gets its own row and burns on its own.")
        # hub with four ports and their lights
        d.rounded_rectangle((340, 150, 600, 250), radius=12, fill=HUB)
        d.text((470, 236), "USB hub", font=SMALL_B, fill=(220, 224, 230), anchor="mm")
        plugged = f >= 14
        for i, (px, py) in enumerate(ports):
            d.rectangle((px, py, px + 36, py + 18), fill=(30, 32, 38))
            lit = plugged and i == 1 and (f % 2 == 0 or f > 20)
            # the light sits above its port, where the plug does not hide it
            d.ellipse((px + 13, py - 24, px + 23, py - 14), fill=GREEN if lit else (110, 116, 126))
        d.line([(600, 200), (630, 200)], fill=HUB, width=6)
        # the device travels to port 2 on its cable
        t = ease(f / 14)
        plug_x = lerp(130, target[0] + 6, t)
        plug_y = lerp(330, target[1] + 18, t)
        d.line([(110, 330), (lerp(110, plug_x + 12, 0.5), lerp(330, 300, t)), (plug_x + 12, plug_y + 22)],
               fill=INK, width=4)
        d.rectangle((plug_x, plug_y, plug_x + 24, plug_y + 22), fill=(150, 156, 166), outline=INK)
        d.rounded_rectangle((40, 300, 120, 360), radius=6, fill=(30, 120, 80), outline=INK)
        d.rectangle((60, 316, 100, 344), fill=(20, 20, 24))
        d.text((80, 372), "device", font=SMALL, fill=MUTED, anchor="mm")
        # the station's device table answers once the device is on the bus
        window(d, (40, 82, 320, 250), "Tsr_Pyreline")
        d.text((52, 120), "DeviceID", font=SMALL_B, fill=INK, anchor="lm")
        d.text((150, 120), "Status", font=SMALL_B, fill=INK, anchor="lm")
        d.line([(48, 132), (312, 132)], fill=LINE)
        if plugged:
            d.text((52, 150), "Hub1-2", font=SMALL, fill=INK, anchor="lm")
            bar(d, (150, 140, 306, 160), 0, "Connect")
        if f >= 14:
            d.text((470, 280), "light on: the device is found", font=SMALL, fill=GREEN, anchor="mm")
        frames.append(im)
    return frames, [90] * (n - 1) + [1600]


# --- page 2: load the image package ------------------------------------------

def load_image():
    frames = []
    n = 34
    for f in range(n):
        im, d = page(2, "Load the image package",
                     "Setting > Load Image, choose the .img file; it is checked and loaded.")
        window(d, (40, 80, 600, 380), "Tsr_Pyreline")
        d.rectangle((41, 105, 599, 127), fill=(240, 242, 246))
        menu_open = 6 <= f < 14
        d.text((56, 116), "Setting", font=SMALL_B, fill=ACCENT if menu_open else INK, anchor="lm")
        d.text((130, 116), "Language", font=SMALL, fill=INK, anchor="lm")
        d.text((216, 116), "Help", font=SMALL, fill=INK, anchor="lm")
        # cursor path: to "Setting", down to "Load Image", to the file, to Open
        if f < 6:
            cx, cy = lerp(300, 70, ease(f / 6)), lerp(300, 116, ease(f / 6))
        elif f < 14:
            cx, cy = 90, lerp(116, 178, ease((f - 6) / 5))
        elif f < 22:
            cx, cy = lerp(170, 250, ease((f - 14) / 5)), lerp(200, 214, ease((f - 14) / 5))
        else:
            cx, cy = 470, 320
        if menu_open:
            d.rectangle((50, 128, 200, 224), fill=PANEL, outline=LINE)
            for i, item in enumerate(["Check Image", "Load Image", "Partition Burn", "Password Path"]):
                y = 140 + i * 22
                if item == "Load Image" and f >= 10:
                    d.rectangle((51, y - 10, 199, y + 10), fill=(220, 232, 250))
                d.text((62, y), item, font=SMALL, fill=INK, anchor="lm")
        if 14 <= f < 22:
            window(d, (150, 150, 500, 340), "Open image package")
            for i, name in enumerate(["bootloader_only.img", "firmware_v3.img", "notes.txt"]):
                y = 194 + i * 22
                sel = name == "firmware_v3.img" and f >= 18
                if sel:
                    d.rectangle((162, y - 10, 488, y + 10), fill=(220, 232, 250))
                d.text((172, y), name, font=SMALL, fill=INK if name.endswith(".img") else MUTED, anchor="lm")
            button(d, (400, 300, 488, 328), "Open", pressed=f >= 20, primary=True)
            if f >= 20:
                cx, cy = 444, 314
        if f >= 22:
            done = f >= 31
            window(d, (170, 200, 470, 300), "Load Image")
            # the wait dialog's spinner
            for k in range(8):
                a = 2 * math.pi * k / 8
                on = (k == f % 8)
                x, y = 215 + 16 * math.cos(a), 250 + 16 * math.sin(a)
                d.ellipse((x - 4, y - 4, x + 4, y + 4), fill=ACCENT if on else LINE)
            if done:
                d.text((250, 250), "firmware_v3.img loaded", font=SMALL_B, fill=GREEN, anchor="lm")
            else:
                d.text((250, 240), "checking and loading...", font=SMALL, fill=INK, anchor="lm")
                bar(d, (250, 256, 450, 270), int(100 * (f - 22) / 9), "")
        cursor(d, int(cx), int(cy), pressed=f in (6, 10, 18, 20))
        frames.append(im)
    return frames, [110] * (n - 1) + [1800]


# --- page 3: options and Start -------------------------------------------------

def cfg_burn():
    frames = []
    n = 36
    for f in range(n):
        im, d = page(3, "Choose the options and press Start",
                     "All plugged devices burn at the same time; a green bar means success.")
        window(d, (40, 80, 600, 380), "Tsr_Pyreline")
        d.text((60, 118), "Configuration", font=SMALL_B, fill=INK, anchor="lm")
        d.rectangle((56, 130, 250, 250), outline=LINE)
        checkbox(d, 68, 142, "Erase flash", f >= 4)
        checkbox(d, 68, 172, "Erase bootloader", False)
        checkbox(d, 68, 202, "Reset after burn", f >= 9)
        started = f >= 14
        button(d, (70, 300, 170, 334), "Stop" if started else "Start", pressed=f in (13, 14), primary=True)
        button(d, (184, 300, 260, 334), "Refresh")
        # cursor: tick the boxes, then to Start
        if f < 4:
            cx, cy = lerp(320, 76, ease(f / 4)), lerp(260, 150, ease(f / 4))
        elif f < 9:
            cx, cy = 76, lerp(150, 210, ease((f - 4) / 5))
        elif f < 14:
            cx, cy = lerp(76, 120, ease((f - 9) / 4)), lerp(210, 317, ease((f - 9) / 4))
        else:
            # out of the way once pressed, so the button's new text shows
            t = ease((f - 14) / 4)
            cx, cy = lerp(120, 230, t), lerp(317, 360, t)
        d.text((290, 118), "DeviceID", font=SMALL_B, fill=INK, anchor="lm")
        d.text((370, 118), "Status", font=SMALL_B, fill=INK, anchor="lm")
        d.line([(286, 130), (590, 130)], fill=LINE)
        rows = [("Hub1-1", 0), ("Hub1-2", 3), ("Hub1-3", 6)]
        for i, (dev, delay) in enumerate(rows):
            y = 150 + i * 34
            d.text((290, y), dev, font=SMALL, fill=INK, anchor="lm")
            if not started:
                bar(d, (370, y - 11, 586, y + 11), 0, "Connect")
            else:
                p = max(0, min(100, (f - 14 - delay) * 9))
                if p >= 100:
                    bar(d, (370, y - 11, 586, y + 11), 100, "Success", colour=GREEN)
                else:
                    bar(d, (370, y - 11, 586, y + 11), p, "%d%%" % p)
        if started:
            ok = sum(1 for _, delay in rows if (f - 14 - delay) * 9 >= 100)
            d.text((290, 270), "Total: %d  Success: %d  Failed: 0" % (ok, ok), font=SMALL, fill=INK, anchor="lm")
        cursor(d, int(cx), int(cy), pressed=f in (4, 9, 13))
        frames.append(im)
    return frames, [110] * (n - 1) + [2000]


# --- the wait dialog's spinner ------------------------------------------------

def waiting():
    size, n = 48, 12
    frames = []
    for f in range(n):
        im = Image.new("RGBA", (size, size), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        for k in range(n):
            a = 2 * math.pi * k / n - math.pi / 2
            age = (f - k) % n  # 0: the head of the tail
            shade = max(0, 200 - age * 24)
            colour = (int(lerp(33, 215, 1 - shade / 200)), int(lerp(111, 220, 1 - shade / 200)),
                      int(lerp(219, 228, 1 - shade / 200)), 255)
            r = 4.5 if age == 0 else 3.5
            x, y = 24 + 17 * math.cos(a), 24 + 17 * math.sin(a)
            d.ellipse((x - r, y - r, x + r, y + r), fill=colour)
        frames.append(im)
    return frames, [80] * n


def save(frames, durations, path, transparent=False):
    if transparent:
        # One palette for every frame, index 255 transparent.
        pal_frames = []
        for im in frames:
            alpha = im.getchannel("A")
            p = im.convert("RGB").quantize(colors=255, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
            mask = Image.eval(alpha, lambda a: 255 if a < 128 else 0)
            p.paste(255, mask=mask)
            pal_frames.append(p)
        pal_frames[0].save(path, save_all=True, append_images=pal_frames[1:], duration=durations,
                           loop=0, transparency=255, disposal=2, optimize=False)
    else:
        # One palette for all frames, taken from a few of them side by side, so
        # that unchanged areas stay identical and the encoder stores only the
        # changed rectangle of each frame.
        picks = [frames[0], frames[len(frames) // 2], frames[-1]]
        sheet = Image.new("RGB", (W * len(picks), H))
        for i, im in enumerate(picks):
            sheet.paste(im, (W * i, 0))
        palette = sheet.quantize(colors=96, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        pal = [im.quantize(palette=palette, dither=Image.Dither.NONE) for im in frames]
        pal[0].save(path, save_all=True, append_images=pal[1:], duration=durations, loop=0, optimize=True)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "station", "data")
    os.makedirs(out, exist_ok=True)
    frames, durations = waiting()
    save(frames, durations, os.path.join(out, "waiting.gif"), transparent=True)
    for name, make in (("DeviceIn.gif", device_in), ("LoadImage.gif", load_image), ("CfgBurn.gif", cfg_burn)):
        frames, durations = make()
        save(frames, durations, os.path.join(out, name))
    for name in ("waiting.gif", "DeviceIn.gif", "LoadImage.gif", "CfgBurn.gif"):
        p = os.path.join(out, name)
        print("%-14s %7d bytes" % (name, os.path.getsize(p)))


if __name__ == "__main__":
    main()
