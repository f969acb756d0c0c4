⍝ units: 100000 spaces
⍝ args: MAXWS=256M
⎕FX 'r←chain k;p;i' 'r←p←⎕NS ''''' ':For i :In ⍳k' 'p.c←⎕NS ''''' 'p←p.c' ':EndFor'
c←chain 100000
