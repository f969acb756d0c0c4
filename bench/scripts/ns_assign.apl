⍝ units: 100000 assignments
⍝ args: MAXWS=256M
n←⎕NS¨100000⍴⊂''
n.x←⍳100000
