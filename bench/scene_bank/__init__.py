"""A bank of realistic image pairs with exact known flow, made from photographs shipped by
Debian's packages (opencv-doc, python3-skimage) under motion generated here.

    /usr/bin/python3 -m scene_bank DIR [--only KIND,...] [--quick]   (from bench/)
"""
